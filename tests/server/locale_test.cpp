// A daemon whose locale writes numbers with a decimal comma: the library
// still reads the numbers it writes itself, on both sides of a call, since
// the wire format's numbers are those of the C locale.
#include "fixture.h"
#include "support/comma_locale.h"

#include <clocale>

using namespace srvtest;

namespace
{

struct Scale {
    double v;
};

inline constexpr api_namespace kNumNs = {"num", "urn:test:num", "1.0"};
inline constexpr api_field_info kScaleFields[] = {
    {"v", offsetof(Scale, v), API_TYPE_DOUBLE, nullptr},
};
inline constexpr api_struct_info kScaleInInfo = {"Double", &kNumNs, sizeof(Scale), 1, kScaleFields};
inline constexpr api_struct_info kScaleOutInfo = {"Doubled", &kNumNs, sizeof(Scale), 1,
                                                  kScaleFields};

int double_it(apireq *req)
{
    auto *in = static_cast<Scale *>(req->request_data);
    auto *out = static_cast<Scale *>(req->response_data);
    out->v = 2 * in->v;
    return API_RESULT_RESPOND;
}

inline constexpr api_action_entry kNumEntries[] = {
    {"Double", &kScaleInInfo, &kScaleOutInfo, double_it},
    {nullptr, nullptr, nullptr, nullptr},
};
inline constexpr api_action_table kNumTable = {&kNumNs, kNumEntries};

// The process's locale for one test; the one before comes back after it.
struct process_locale {
    std::string saved;
    bool set = false;
    explicit process_locale(const char *name)
    {
        const char *now = setlocale(LC_ALL, nullptr);
        saved = now ? now : "C";
        apiutil_test::locale_load_guard guard;
        set = setlocale(LC_ALL, name) != nullptr;
    }
    ~process_locale()
    {
        apiutil_test::locale_load_guard guard;
        setlocale(LC_ALL, saved.c_str());
    }
};

class CommaLocale : public LoopTest
{
};

// The client writes 1.500000 in the simple format and the server, whose
// workers run under the comma locale, must read 1.5 and answer 3.000000,
// which the client must read back as 3.
TEST_F(CommaLocale, SimpleFormatNumbersCrossADaemonWithACommaLocale)
{
    const apiutil_test::comma_locale &comma = apiutil_test::comma_decimal_locale();
    if (!comma.loc) GTEST_SKIP() << comma.why;
    process_locale in_effect(comma.name);
    ASSERT_TRUE(in_effect.set);

    const std::string sock = path("num.sock");
    api_server *server =
        api_uds_http_server_create(dir_.c_str(), sock.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(server, nullptr);
    api_request_add_handler(server, "/api/num", api_default_service_handler,
                            const_cast<api_action_table *>(&kNumTable));
    api_server_start(server, 2);
    api_client_register_prefix("num", sock.c_str(), "/api/num");

    struct row {
        const char *name;
        double in, out;
    };
    static constexpr row rows[] = {
        {"a half", 1.5, 3.0},
        {"negative, six decimals", -0.125, -0.25},
        {"a whole number", 21.0, 42.0},
    };
    const std::string endpoint = "unix:" + sock;
    struct outcome {
        int rc;
        double v;
        std::string wire;
    };
    std::vector<outcome> got;
    run_client([&] {
        for (const row &r : rows) {
            apireq *req = apireq_new();
            apireq_set_response_format(req, API_FORMAT_SIMPLE);
            apireq_set_timeout(req, 10);
            apireq_set_path(req, const_cast<char *>("/api/num"));
            Scale in{r.in};
            Scale out{0};
            int rc =
                api_client_call(req, endpoint.c_str(), &in, &kScaleInInfo, &out, &kScaleOutInfo);
            got.push_back({rc, out.v, req->request_buf ? req->request_buf : ""});
            apireq_free(req);
        }
    });
    api_client_done();
    api_server_done(server);

    ASSERT_EQ(got.size(), std::size(rows));
    for (size_t i = 0; i < got.size(); i++) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(got[i].rc, API_ERR_NONE);
        EXPECT_EQ(got[i].v, rows[i].out);
        // What went over the wire is the C locale's form, not "1,500000".
        EXPECT_EQ(got[i].wire.find(','), std::string::npos) << got[i].wire;
    }
}

} // namespace
