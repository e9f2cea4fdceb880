// The library's own client calling the example daemon with the daemon's
// descriptor tables, as another daemon of the device would: every request
// format, through the transfer socket and both HTTP endpoints, answers
// decoded into records and faults turned into errors.
#include "harness.h"

#include <gtest/gtest.h>

#include <cstring>

// The example's descriptor tables, the way a caller of the service has
// them: declared by its header, door-types.c compiled as C and linked in.
#include "../../examples/door-registry/door-registry.h"

using namespace door_test;

namespace
{

// One daemon serves the whole suite, so doors stored by one call are seen by later ones, and a
// test has to delete what it creates.
class DoorClient : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // A failed start is only recorded here; SetUp() then fails each test before it uses the
        // daemon.
        daemon_ = new Daemon;
        started_ = daemon_->start();
        // The table keeps the texts by pointer: they live in daemon_.
        api_client_register_prefix("door", daemon_->transfer.c_str(), "/api/door");
    }

    static void TearDownTestSuite()
    {
        // Must come before the daemon object is deleted, because the client's prefix table still
        // points at its transfer text.
        api_client_done();
        Result r = daemon_->stop();
        EXPECT_EQ(r.status, 0) << r.err;
        delete daemon_;
        daemon_ = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(started_) << daemon_path(); }

    static Daemon *daemon_;
    static bool started_;
};

Daemon *DoorClient::daemon_ = nullptr;
bool DoorClient::started_ = false;

// One call on a fresh request object (a request object serves one call).
struct Call {
    // An empty endpoint leaves where null, and the call finds the daemon through the registered
    // "door" prefix. A unix: address names only the socket, so the URL path is set separately,
    // while the TCP URL already contains it.
    explicit Call(uint32_t format, const std::string &endpoint)
    {
        req = apireq_new();
        apireq_set_response_format(req, format);
        apireq_set_timeout(req, 20);
        if (endpoint.rfind("unix:", 0) == 0) apireq_set_path(req, const_cast<char *>("/api/door"));
        // Only the pointer is kept: the endpoint string has to outlive this object, as the array
        // in the test does.
        if (!endpoint.empty()) where = endpoint.c_str();
    }
    // The destructor frees req, so a copy would free it twice.
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    ~Call() { apireq_free(req); }

    int operator()(const void *in, const api_struct_info *in_info, void *out,
                   const api_struct_info *out_info)
    {
        // Gives 0 when the answer was decoded into out, and an error code otherwise; the message
        // is then in req->error_msg.
        return api_client_call(req, where, in, in_info, out, out_info);
    }

    apireq *req = nullptr;
    const char *where = nullptr;
};

struct FormatRow {
    const char *name;
    uint32_t format;
};

constexpr FormatRow kFormats[] = {
    {"json", API_FORMAT_JSON},
    {"simple", API_FORMAT_SIMPLE},
    {"jsonrpc", API_FORMAT_JSONRPC},
    {"googlejson", API_FORMAT_GOOGLEJSON},
};

// Four formats over three endpoints make twelve rounds, each of which sets, gets, lists, misses
// and deletes one door through fresh Call objects.
TEST_F(DoorClient, CallsEveryActionInEveryRequestFormat)
{
    const std::string endpoints[] = {"", "unix:" + daemon_->http, daemon_->tcp_url + "/api/door"};
    for (const auto &row : kFormats) {
        for (const std::string &endpoint : endpoints) {
            SCOPED_TRACE(std::string(row.name) + " via " +
                         (endpoint.empty() ? "the transfer socket" : endpoint));
            // The id depends on the format only, so the three endpoints reuse it one after the
            // other. That works because every round deletes its door at the end.
            std::string id = std::string("cli-") + row.name;

            char building[] = "B1";
            door_location location{building, 4};
            char tag_x[] = "x", tag_y[] = "y & z";
            char *tags[] = {tag_x, tag_y};
            // The quotes here and the ampersand in the second tag must survive the quoting rules
            // of every request format and come back unchanged.
            char name[] = "Client \"door\"";
            door_set_request set{};
            set.id = id.data();
            set.name = name;
            set.location = &location;
            set.sizetags = 2;
            set.tags = tags;
            door_set_response set_out{};
            Call set_call(row.format, endpoint);
            ASSERT_EQ(set_call(&set, &door_set_request_info, &set_out, &door_set_response_info), 0)
                << set_call.req->error_msg;
            ASSERT_NE(set_out.door, nullptr);
            EXPECT_STREQ(set_out.door->name, name);

            door_id_request get{id.data()};
            door_get_response got{};
            Call get_call(row.format, endpoint);
            ASSERT_EQ(get_call(&get, &door_get_request_info, &got, &door_get_response_info), 0)
                << get_call.req->error_msg;
            ASSERT_NE(got.door, nullptr);
            EXPECT_STREQ(got.door->id, id.c_str());
            ASSERT_NE(got.door->location, nullptr);
            EXPECT_STREQ(got.door->location->building, "B1");
            EXPECT_EQ(got.door->location->floor, 4);
            ASSERT_EQ(got.door->sizetags, 2);
            EXPECT_STREQ(got.door->tags[1], "y & z");
            // The request left enabled unset, so this is the value the daemon gives a door by
            // default.
            EXPECT_TRUE(got.door->enabled);

            char tag[] = "y & z";
            door_list_request list{tag};
            door_list_response listed{};
            Call list_call(row.format, endpoint);
            ASSERT_EQ(list_call(&list, &door_list_request_info, &listed, &door_list_response_info),
                      0)
                << list_call.req->error_msg;
            // Exactly one match also proves that the earlier rounds removed their doors, which
            // carried the same tag.
            ASSERT_EQ(listed.sizedoors, 1);
            EXPECT_STREQ(listed.doors[0].id, id.c_str());

            char nope[] = "nope";
            door_id_request missing{nope};
            door_get_response none{};
            Call fault_call(row.format, endpoint);
            // The call itself succeeds in reaching the daemon; the fault in the answer becomes
            // API_ERR_ACTION, with the daemon's own message as the error text.
            EXPECT_EQ(fault_call(&missing, &door_get_request_info, &none, &door_get_response_info),
                      API_ERR_ACTION);
            EXPECT_STREQ(fault_call.req->error_msg, "Door 'nope' not found");

            door_delete_response deleted{};
            Call delete_call(row.format, endpoint);
            ASSERT_EQ(
                delete_call(&get, &door_delete_request_info, &deleted, &door_delete_response_info),
                0)
                << delete_call.req->error_msg;
            EXPECT_STREQ(deleted.id, id.c_str());
        }
    }
}

} // namespace
