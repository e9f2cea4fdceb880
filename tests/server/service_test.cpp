// The default service handlers behind the worker, on a socket pair: action
// lookup across tables and namespaces, the help listing, the decline to the
// next handler of the path, the action runner, sleep and wake-up.
#include "fixture.h"

using namespace srvtest;

namespace
{

// A zeroed api_server with no listening socket: tests register handlers on it and push requests
// through handle(). Its destructor ends the server, so each case gets its own and no handler
// carries over to the next. Do not copy one, since both copies would end the same pointer.
struct BareServer {
    api_server *server = static_cast<api_server *>(g_malloc0(sizeof(api_server)));
    ~BareServer() { api_server_done(server); }
};

// Plays client and server on one thread: the request is written before the handler runs and the
// answer is read after it returns. Both must therefore fit in the socket buffers. A failed
// socketpair comes back as text that matches no expected answer, so the caller's comparison fails
// and shows it.
std::string handle(api_server *server, const std::string &bytes)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return "socketpair failed";
    set_timeouts(sv[1]);
    apireq *req = apireq_new();
    // The request takes over sv[0]; only sv[1] is closed here.
    req->fd = sv[0];
    req->conn_flags = API_CONN_HTTP;
    write_all(sv[1], bytes);
    // Half-close: the server side sees the end of input after the request bytes, while sv[1] can
    // still read the answer.
    shutdown(sv[1], SHUT_WR);
    api_handle_request(req, server);
    // With a runner that keeps the request, api_handle_request may return before the answer is
    // written; this read then gets what the other thread sends.
    std::string out = read_all(sv[1]);
    close(sv[1]);
    return out;
}

std::string get(const std::string &target)
{
    return "GET " + target + " HTTP/1.0\r\nHost: localhost\r\n\r\n";
}

std::string post(const std::string &target, const std::string &body)
{
    // The length is taken from the body itself, so even a body of broken JSON arrives complete and
    // fails in the parser, not as a short read.
    return "POST " + target + " HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The expected fault body, compared byte for byte, so spacing and the final newline count. Values
// are inserted without escaping and must hold no double quotes or backslashes.
std::string fault_json(const char *fault, const char *code, const char *subcode, const char *reason,
                       const char *msg)
{
    // A null pointer becomes the bare JSON word null; a string, even an empty one, is put in
    // quotes.
    auto member = [](const char *v) {
        std::string out = v ? "\"" : "null";
        if (v) out.append(v).append("\"");
        return out;
    };
    return "{\n  \"Fault\": " + member(fault) + ",\n  \"FaultCode\": " + member(code) +
           ",\n  \"FaultSubCode\": " + member(subcode) + ",\n  \"FaultReason\": " + member(reason) +
           ",\n  \"FaultMsg\": " + member(msg) + "\n}\n";
}

std::string unknown_action(const char *action)
{
    std::string msg = std::string("Function '") + action + "' not found";
    return http_bad("application/json", fault_json("env:Sender", "ter:UnknownAction", nullptr,
                                                   "Unknown action", msg.c_str()));
}

// The answer to one element, as a single request gets it.
std::string rpc_result(const std::string &id, const std::string &name, int count)
{
    // The id is raw JSON text: pass 1 for a number, or "two" with its quotes for a string. The
    // last character of the single-request record is dropped so that the comma before the id
    // follows it directly.
    std::string rec = item_json(name, count);
    rec.pop_back();
    return "{\n  \"jsonrpc\": \"2.0\",\n  \"result\": " + rec + ",\n  \"id\": " + id + "\n}";
}

// An error the batch answers itself.
std::string rpc_error(int code, const char *message, const std::string &id)
{
    // Ends without a newline, because batch_of adds the separators. A case that expects one lone
    // error object instead of an array appends the newline itself. The id is raw JSON here too,
    // null where the request gave none that could be used.
    return "{\n  \"jsonrpc\": \"2.0\",\n  \"error\": {\n    \"code\": " + std::to_string(code) +
           ",\n    \"message\": \"" + message + "\"\n  },\n  \"id\": " + id + "\n}";
}

std::string batch_of(const std::vector<std::string> &answers)
{
    // Answers A and B become "[\nA,\nB\n]\n". An empty list would still give brackets, so cases
    // with nothing but notifications expect an empty string and do not use this.
    std::string out = "[\n";
    for (size_t i = 0; i < answers.size(); ++i)
        out += (i ? ",\n" : "") + answers[i];
    return out + "\n]\n";
}

// Builds one batch element. params and id are raw JSON, and a null pointer leaves the member out;
// without an id the element is a notification. For example, ("GetItem", "{}", "2") gives
// {"jsonrpc": "2.0", "method": "GetItem", "params": {}, "id": 2}.
std::string call(const char *method, const char *params, const char *id)
{
    std::string out = std::string("{\"jsonrpc\": \"2.0\", \"method\": \"") + method + "\"";
    if (params) out += std::string(", \"params\": ") + params;
    if (id) out += std::string(", \"id\": ") + id;
    return out + "}";
}

// Help for a request to /api without a query, hence the empty options line. Functions come in
// table order, svc1 before svc2.
const std::string kHelpBoth = "\nNo action specified!\npath:\n/api\noptions:\n\nAPI "
                              "functions:\nsvc1:GetItem\nsvc1:Fail\nsvc1:Nap\nsvc2:GetItem\nsvc2:"
                              "Other\n";

TEST(DefaultService, FindsActionsByNamespaceAndName)
{
    struct Row {
        const char *name;
        std::string request;
        std::string expect;
    };
    // The item actions answer with the count plus one: count=2 gives 3, 5 in the body gives 6, and
    // a missing count gives 1. The prefix of the name (svc1, svc2, other) shows which function
    // ran. In the trailing-slash case the empty rest of the path shows up in the help as "action="
    // ahead of the query's own x=1.
    const Row rows[] = {
        {"no namespace: first table", get("/api/GetItem?format=json&id=a&count=2"),
         http_ok("application/json", item_json("svc1:a", 3))},
        {"namespace decides between same names",
         get("/api/GetItem?format=json&namespace=svc2&id=a"),
         http_ok("application/json", item_json("svc2:a", 1))},
        {"no namespace searches only the first table", get("/api/Other?format=json&id=a"),
         unknown_action("Other")},
        {"namespace selects the second table", get("/api/Other?format=json&namespace=svc2&id=a"),
         http_ok("application/json", item_json("other:a", 1))},
        {"unknown action", get("/api/Nope?format=json"), unknown_action("Nope")},
        {"action in the options, record in the body",
         post("/api?format=json&action=GetItem", "{\"id\":\"b\",\"count\":5}"),
         http_ok("application/json", item_json("svc1:b", 6))},
        {"action fails with its own message", get("/api/Fail?format=json&id=a"),
         http_bad("application/json", fault_json("env:Sender", "ter:InvalidArgVal", "ter:NotFound",
                                                 "Item not found", "no such item"))},
        {"help lists both tables", get("/api"), http_ok("text/plain; charset=utf-8", kHelpBoth)},
        {"help after a trailing slash", get("/api/?x=1"),
         http_ok("text/plain; charset=utf-8",
                 "\nNo action specified!\npath:\n/api/\noptions:\naction=&x=1\nAPI "
                 "functions:\nsvc1:GetItem\nsvc1:Fail\nsvc1:Nap\nsvc2:GetItem\nsvc2:"
                 "Other\n")},
        {"sleep until woken by another thread", get("/api/Nap?format=json"),
         http_ok("application/json", item_json("woken", 0))},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BareServer bs;
        // Handler data is passed as a plain void pointer, so the const of the tables has to be
        // cast away.
        api_request_add_handler(bs.server, "/api", api_default_multi_service_handler,
                                const_cast<api_action_table **>(kBothTables));
        EXPECT_EQ(handle(bs.server, row.request), row.expect);
    }
}

TEST(DefaultService, RequestThatDoesNotParseGetsOneFault)
{
    BareServer bs;
    api_request_add_handler(bs.server, "/api", api_default_multi_service_handler,
                            const_cast<api_action_table **>(kBothTables));
    // The JSON stops in the middle of "true", so parsing fails although the action itself exists.
    std::string got = handle(bs.server, post("/api?format=json&action=GetItem", "{\"id\": tru"));
    // rfind with position 0 is a prefix test. The next check searches from position 1, past that
    // first status line, so a second response in the stream would be found. The last one accepts
    // any code that starts with "ter:".
    EXPECT_EQ(got.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << got;
    EXPECT_EQ(got.find("HTTP/1.0", 1), std::string::npos) << got;
    EXPECT_NE(got.find("\"FaultCode\": \"ter:"), std::string::npos) << got;
}

TEST(DefaultService, TwoServicesShareOnePath)
{
    struct Row {
        const char *name;
        std::string request;
        std::string expect;
    };
    // Unlike the multi-service handler with its list of tables, each handler here has one table,
    // and they are asked in the order they were added. The full comparison also shows that a
    // service that declines writes nothing of its own before the next one answers.
    const Row rows[] = {
        {"first service has it", get("/api/GetItem?format=json&id=q"),
         http_ok("application/json", item_json("svc1:q", 1))},
        {"first declines, second answers", get("/api/Other?format=json&id=z"),
         http_ok("application/json", item_json("other:z", 1))},
        {"second answers a body that the first parsed",
         post("/api?format=json&action=Other", "{\"id\":\"y\",\"count\":1}"),
         http_ok("application/json", item_json("other:y", 2))},
        {"both decline: the second's fault", get("/api/Nope?format=json"), unknown_action("Nope")},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BareServer bs;
        api_request_add_handler(bs.server, "/api", api_default_service_handler,
                                const_cast<api_action_table *>(&kSvc1Table));
        api_request_add_handler(bs.server, "/api", api_default_service_handler,
                                const_cast<api_action_table *>(&kSvc2Table));
        EXPECT_EQ(handle(bs.server, row.request), row.expect);
    }
}

// Used twice: its value counts the runner's calls, and its address is the runner data that
// counting_runner expects to find in the request.
std::atomic<int> g_runner_calls{0};

int counting_runner(apireq *req)
{
    // Counted before the check, so a call with the wrong user data still shows in the total.
    // Otherwise the action's own result is passed on unchanged.
    g_runner_calls.fetch_add(1);
    // The runner data of the server reaches the request.
    if (req->user_data != &g_runner_calls) return API_RESULT_SERVER_ERROR;
    return req->action_func(req);
}

// Holds one thread at a time. Join it before keeping_runner runs again and before the program
// exits: assigning to or destroying a joinable std::thread terminates the process.
std::thread g_finisher;

// Keeps the request and finishes it on another thread.
int keeping_runner(apireq *req)
{
    // The pointer is captured by value because the parameter is gone once the runner returns. The
    // thread then does the whole rest in order: run the action, build the response, send it, free
    // the request.
    g_finisher = std::thread([req] {
        req->action_func(req);
        apireq_build_response(req);
        apireq_send_response(req);
        apireq_free(req);
    });
    // From here the request belongs to the thread, which may already have freed it, so the caller
    // must not touch it after this result.
    return API_RESULT_KEPT;
}

TEST(DefaultService, ActionRunner)
{
    // The counter is global, so it is reset for the case that the test runs more than once in a
    // process.
    g_runner_calls.store(0);
    BareServer bs;
    // A zeroed server has no runner, and the data argument may be null when only the function is
    // wanted.
    EXPECT_EQ(api_server_get_action_runner(bs.server, nullptr), nullptr);
    api_server_set_action_runner(bs.server, counting_runner, &g_runner_calls);
    void *data = nullptr;
    EXPECT_EQ(api_server_get_action_runner(bs.server, &data), counting_runner);
    EXPECT_EQ(data, &g_runner_calls);
    EXPECT_EQ(api_server_get_action_runner(bs.server, nullptr), counting_runner);

    api_request_add_handler(bs.server, "/api", api_default_multi_service_handler,
                            const_cast<api_action_table **>(kBothTables));
    EXPECT_EQ(handle(bs.server, get("/api/GetItem?format=json&id=r")),
              http_ok("application/json", item_json("svc1:r", 1)));
    EXPECT_EQ(g_runner_calls.load(), 1);

    api_server_set_action_runner(bs.server, keeping_runner, nullptr);
    EXPECT_EQ(handle(bs.server, get("/api/GetItem?format=json&id=k")),
              http_ok("application/json", item_json("svc1:k", 1)));
    // Reading the answer does not prove that the thread is finished, as it still frees the request
    // after sending. The join also makes g_finisher free for the next assignment.
    g_finisher.join();

    // In a batch an element whose action keeps its request is refused: the
    // batch cannot wait for it.  Its request is the runner's, which answers
    // it (into nothing) and releases it; a notification's gets no answer.
    EXPECT_EQ(
        handle(bs.server, post("/api", "[" + call("GetItem", R"({"id": "k"})", "7") + "]")),
        http_ok("application/json-rpc",
                batch_of({rpc_error(
                    -32001, "The action answers later, which a batch cannot wait for", "7")})));
    g_finisher.join();
    EXPECT_EQ(
        handle(bs.server, post("/api", "[" + call("GetItem", R"({"id": "k"})", nullptr) + "]")),
        http_ok("application/json-rpc", ""));
    // Even the unanswered notification started a thread; it must end before the server does at the
    // close of this scope.
    g_finisher.join();
}

// ---- JSON-RPC batches ------------------------------------------------------

TEST(DefaultService, JsonRpcBatches)
{
    struct Row {
        const char *name;
        std::string body;
        std::string expect; // the answer's body; status 200 in every case
    };
    const std::string a = call("GetItem", R"({"id": "a", "count": 1})", "1");
    const std::string b = call("GetItem", R"({"id": "b"})", R"("two")");
    const std::string note = call("GetItem", R"({"id": "n"})", nullptr);
    // A body that is not a valid, non-empty array gets one error object, not an array: "[" + a
    // without its bracket yields only the parse error, with no result for a. Inside a valid array
    // each bad element gets its own error in its own place, and the others are still answered.
    const Row rows[] = {
        {"answers in order, ids echoed", "[" + a + ", " + b + "]",
         batch_of({rpc_result("1", "svc1:a", 2), rpc_result("\"two\"", "svc1:b", 1)})},
        {"a notification runs and is not answered", "[" + note + "," + a + "]",
         batch_of({rpc_result("1", "svc1:a", 2)})},
        {"only notifications: an empty answer", "[" + note + "," + note + "]", ""},
        {"empty array", "[]", rpc_error(-32600, "Invalid Request", "null") + "\n"},
        {"empty array with blanks", "[ \n ]", rpc_error(-32600, "Invalid Request", "null") + "\n"},
        {"elements that are no objects", "[1, \"x\", null, []," + a + "]",
         batch_of({rpc_error(-32600, "Invalid Request", "null"),
                   rpc_error(-32600, "Invalid Request", "null"),
                   rpc_error(-32600, "Invalid Request", "null"),
                   rpc_error(-32600, "Invalid Request", "null"), rpc_result("1", "svc1:a", 2)})},
        {"an object without jsonrpc keeps its id",
         R"([{"method": "GetItem", "params": {"id": "x"}, "id": 9}])",
         batch_of({rpc_error(-32600, "Invalid Request", "9")})},
        {"an element without a method", R"([{"jsonrpc": "2.0", "id": 4}])",
         batch_of(
             {"{\n      \"jsonrpc\": \"2.0\",\n      \"error\": {\n        \"code\": "
              "-32600,\n        \"message\": \"Invalid Request\",\n        \"data\": {\n     "
              "     \"Fault\": \"env:Sender\",\n          \"FaultCode\": \"ter:WellFormed\",\n "
              "         \"FaultSubCode\": null,\n          \"FaultReason\": \"Well-formed "
              "error\",\n          \"FaultMsg\": \"Invalid Request\"\n        }\n      },\n    "
              "  \"id\": 4\n    }"})},
        {"no array after all", "[" + a, rpc_error(-32700, "Parse error", "null") + "\n"},
        {"text after the array", "[" + a + "] x", rpc_error(-32700, "Parse error", "null") + "\n"},
        {"a trailing comma", "[" + a + ",]", rpc_error(-32700, "Parse error", "null") + "\n"},
        {"an element's fault stays its own",
         "[" + call("Fail", R"({"id": "a"})", "1") + "," + b + "]",
         batch_of({"{\n      \"jsonrpc\": \"2.0\",\n      \"error\": {\n        \"code\": "
                   "42,\n        \"message\": \"no such item\",\n        \"data\": {\n          "
                   "\"Fault\": \"env:Sender\",\n          \"FaultCode\": "
                   "\"ter:InvalidArgVal\",\n          \"FaultSubCode\": \"ter:NotFound\",\n      "
                   "    \"FaultReason\": \"Item not found\",\n          \"FaultMsg\": \"no such "
                   "item\"\n        }\n      },\n      \"id\": 1\n    }",
                   rpc_result("\"two\"", "svc1:b", 1)})},
        {"namespaces per element",
         "[" + call("svc2:Other", R"({"id": "o"})", "1") + "," + call("GetItem", "{}", "2") + "]",
         batch_of({rpc_result("1", "other:o", 1), rpc_result("2", "svc1:", 1)})},
        {"an element that sleeps is waited for", "[" + call("Nap", nullptr, "1") + "]",
         batch_of({rpc_result("1", "woken", 0)})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        BareServer bs;
        api_request_add_handler(bs.server, "/api", api_default_multi_service_handler,
                                const_cast<api_action_table **>(kBothTables));
        // Neither the path nor the query names an action; the array in the body makes it a batch.
        // The content type is the JSON-RPC one even when the answer is empty.
        EXPECT_EQ(handle(bs.server, post("/api", row.body)),
                  http_ok("application/json-rpc", row.expect));
    }
}

// An unknown method in a batch is that element's fault: the batch is not
// passed to the next service of the path.
TEST(DefaultService, JsonRpcBatchElementsDoNotDecline)
{
    BareServer bs;
    api_request_add_handler(bs.server, "/api", api_default_service_handler,
                            const_cast<api_action_table *>(&kSvc1Table));
    api_request_add_handler(bs.server, "/api", api_default_service_handler,
                            const_cast<api_action_table *>(&kSvc2Table));
    // The second service does have Other, and a single request would reach it there. Here element
    // 2 must get the not-found error while element 1 keeps its result.
    std::string got =
        handle(bs.server, post("/api", "[" + call("GetItem", R"({"id": "a"})", "1") + "," +
                                           call("Other", R"({"id": "a"})", "2") + "]"));
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find(rpc_result("1", "svc1:a", 1)), std::string::npos) << got;
    EXPECT_NE(got.find("\"code\": -32601,\n        \"message\": \"Function 'Other' not found\""),
              std::string::npos)
        << got;
}

TEST(SleepWake, QueueCountsWakeUps)
{
    apireq req;
    apireq_init(&req);
    // Before api_thread_prepare_sleep there is no queue: a wake-up reports 0 and a sleep returns
    // null at once instead of blocking.
    EXPECT_EQ(api_thread_wakeup(&req), 0);
    EXPECT_EQ(api_thread_sleep(&req), nullptr);
    api_thread_prepare_sleep(&req);
    GAsyncQueue *q = req.sleep_queue;
    // Preparing again keeps the same queue, so wake-ups already in it are not lost.
    api_thread_prepare_sleep(&req);
    EXPECT_EQ(req.sleep_queue, q);
    // A wake-up that comes before the sleep is stored, and the sleep then returns at once with the
    // request. This is why an action prepares before it lets anyone else know of the request.
    EXPECT_EQ(api_thread_wakeup(&req), 1);
    EXPECT_EQ(api_thread_sleep(&req), &req);
    // Two wake-ups release two sleeps; from another thread as well.
    std::thread t([&] {
        api_thread_wakeup(&req);
        api_thread_wakeup(&req);
    });
    // It does not matter whether the thread has pushed yet: each sleep takes one item and blocks
    // until there is one.
    EXPECT_EQ(api_thread_sleep(&req), &req);
    EXPECT_EQ(api_thread_sleep(&req), &req);
    // The thread uses a request on this stack frame, so it has to end before apireq_done.
    t.join();
    // Items still queued are dropped with the request.
    EXPECT_EQ(api_thread_wakeup(&req), 1);
    apireq_done(&req);
}

} // namespace
