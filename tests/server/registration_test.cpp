// Registering a path handler of the library walks the tables it is given:
// a table with a mistake is refused with one logged line that names the
// path, the table and the row, and no handler is registered; a sound one is
// registered as before.  Tables that lack their end row sit right before a
// page that faults when touched.
#include "fixture.h"
#include "support/guarded.h"
#include "support/log_recorder.h"

#include <string_view>

using namespace srvtest;

namespace
{

// The two tests build action tables with a known mistake, pass them to the library's registration
// calls and judge the outcome from the captured log and the server's handlers pointer. No listener
// or main loop is involved: a zero-filled api_server is enough to register on. BareServer ends
// such a server when its scope closes, including when a failed ASSERT leaves the test early, and
// guarded_rows supplies arrays whose first missing row cannot be read.
struct BareServer {
    // Zero filling leaves handlers null, so a handlers pointer that is still null after a call
    // shows that nothing was registered.
    api_server *server = static_cast<api_server *>(g_malloc0(sizeof(api_server)));
    ~BareServer() { api_server_done(server); }
};

// Holds exactly n rows as raw bytes, so that row n would start on the faulting page. Only the rows
// themselves are guarded; strings and records they point to stay where they were.
template <typename T> class guarded_rows
{
  public:
    guarded_rows(const T *rows, size_t n)
        : bytes_(std::string_view(reinterpret_cast<const char *>(rows), n * sizeof(T)))
    {
    }
    // The pointer leads into bytes_, so a table built on it must not be used after this object is
    // gone.
    const T *get() const { return reinterpret_cast<const T *>(bytes_.data()); }

  private:
    apiutil_test::guarded bytes_;
};

constexpr unsigned kCritical = G_LOG_LEVEL_CRITICAL;

TEST(Registration, RefusesATableWithAMistakeAndLogsWhere)
{
    // kSvc1Entries without its end row.
    guarded_rows<api_action_entry> no_end(kSvc1Entries, 3);
    // Rows 0 to 2 are readable and the walk looks for the end row at index 3, hence "row 3" in the
    // expected message.
    const api_action_table no_end_table = {&kSvc1Ns, no_end.get()};
    // ItemIn with one field counted too many, its rows before the page.
    guarded_rows<api_field_info> item_rows(kItemInFields, 2);
    // Two rows exist but three are claimed: fields 0 and 1 pass, and field 2 is the first that
    // cannot be read.
    const api_struct_info counted = {"ItemIn", &kSvc1Ns, sizeof(ItemIn), 3, item_rows.get()};
    const api_action_entry counted_entries[] = {{"GetItem", &counted, &kItemOutInfo, svc1_get_item},
                                                {nullptr, nullptr, nullptr, nullptr}};
    const api_action_table counted_table = {&kSvc1Ns, counted_entries};
    // A field of an unknown type code in the output.
    const api_field_info odd_fields[] = {{"name", 0, API_TYPE_STRING, nullptr},
                                         {"count", sizeof(char *), 15, nullptr}};
    // The input record beside it is sound and so is field 0, so the walk has to reach field 1 of
    // the output to find the mistake.
    const api_struct_info odd = {"ItemOut", &kSvc1Ns, sizeof(ItemOut), 2, odd_fields};
    const api_action_entry odd_entries[] = {{"GetItem", &kItemInInfo, &odd, svc1_get_item},
                                            {nullptr, nullptr, nullptr, nullptr}};
    const api_action_table odd_table = {&kSvc1Ns, odd_entries};
    // The sound table comes first, so a refusal proves that the check goes on past the first table
    // of an array.
    const api_action_table *const odd_second[] = {&kSvc1Table, &odd_table, nullptr};
    const api_service_description odd_description = {"/api", odd_second};

    struct row {
        const char *name;
        // The handler decides how data is read: as one table, as a null-ended array of tables, or
        // as a service description. Each row must pair them correctly.
        api_request_handler handler;
        const void *data;
        std::string logged; // empty: registered
    };
    const std::string refused = "api_request_add_handler: /api not registered: ";
    const row rows[] = {
        {"sound table", api_default_service_handler, &kSvc1Table, ""},
        {"sound array", api_default_multi_service_handler, kBothTables, ""},
        {"no tables at all", api_default_multi_service_handler, nullptr, ""},
        {"table without its end row", api_default_service_handler, &no_end_table,
         refused +
             "action table svc1, row 3: the row cannot be read (is the end row {NULL} missing?)"},
        {"field count too large", api_default_service_handler, &counted_table,
         refused + "action table svc1, row 0 (GetItem), input record ItemIn, field 2: the row "
                   "cannot be read (is field_count 3 more than the rows?)"},
        {"unknown type code", api_default_service_handler, &odd_table,
         refused + "action table svc1, row 0 (GetItem), output record ItemOut, field 1 (count): "
                   "unknown type code 15"},
        {"unknown type code in the second table", api_default_multi_service_handler, odd_second,
         refused + "action table svc1, row 0 (GetItem), output record ItemOut, field 1 (count): "
                   "unknown type code 15"},
        {"OpenAPI description", api_openapi_handler, &odd_description,
         refused + "action table svc1, row 0 (GetItem), output record ItemOut, field 1 (count): "
                   "unknown type code 15"},
        {"OpenRPC description", api_openrpc_handler, &odd_description,
         refused + "action table svc1, row 0 (GetItem), output record ItemOut, field 1 (count): "
                   "unknown type code 15"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Declared before the recorder and so destroyed after it: whatever the server's teardown
        // logs is not recorded.
        BareServer bs;
        apiutil_test::log_recorder log;
        api_request_add_handler(bs.server, "/api", r.handler, const_cast<void *>(r.data));
        if (r.logged.empty()) {
            EXPECT_TRUE(log.lines().empty()) << log.all();
            // This must be an ASSERT, since the lookup below needs an existing hash table.
            ASSERT_NE(bs.server->handlers, nullptr);
            EXPECT_NE(g_hash_table_lookup(bs.server->handlers, "/api"), nullptr);
        } else {
            EXPECT_EQ(log.lines().size(), 1u) << log.all();
            EXPECT_TRUE(log.has(kCritical, r.logged)) << log.all();
            EXPECT_EQ(bs.server->handlers, nullptr);
        }
    }
}

TEST(Registration, AGroupLogsATableOnceAndRegistersItNowhere)
{
    guarded_rows<api_action_entry> no_end(kSvc1Entries, 3);
    const api_action_table no_end_table = {&kSvc1Ns, no_end.get()};
    api_servergroup *group = api_servergroup_create();
    // Plain pointers instead of BareServer, because the test leaves ending both servers to the
    // group's destroy call.
    api_server *one = static_cast<api_server *>(g_malloc0(sizeof(api_server)));
    api_server *two = static_cast<api_server *>(g_malloc0(sizeof(api_server)));
    api_servergroup_server_add(group, one);
    api_servergroup_server_add(group, two);
    {
        apiutil_test::log_recorder log;
        api_servergroup_request_add_handler(group, "/api/svc1", api_default_service_handler,
                                            const_cast<api_action_table *>(&no_end_table));
        // Two servers but one line: the count would be 2 if the refusal were logged for each
        // server.
        EXPECT_EQ(log.lines().size(), 1u) << log.all();
        EXPECT_TRUE(log.has(kCritical, "api_request_add_handler: /api/svc1 not registered: action "
                                       "table svc1, row 3: the row cannot be read (is the end "
                                       "row {NULL} missing?)"))
            << log.all();
        EXPECT_EQ(one->handlers, nullptr);
        EXPECT_EQ(two->handlers, nullptr);
        api_servergroup_request_add_handler(group, "/api/svc1", api_default_service_handler,
                                            const_cast<api_action_table *>(&kSvc1Table));
        // The recorder still holds the earlier line, so an unchanged count of 1 means the sound
        // table logged nothing. It uses the same path, which shows that a refusal does not block a
        // later registration there.
        EXPECT_EQ(log.lines().size(), 1u) << log.all();
        ASSERT_NE(one->handlers, nullptr);
        ASSERT_NE(two->handlers, nullptr);
    }
    api_servergroup_destroy(&group);
}

} // namespace
