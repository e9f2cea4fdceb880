// What the description documents say about the access rules of the server
// that serves them: the x-apiutil-access member of each action some rule
// names, and the fault that refuses a caller the rules keep out.  Read the
// same way as the default service handlers read the rules.  Runs on the
// thread that holds the request.
#include "codecs/describe.h"

#include "faults/faults.h"
#include "foundation/access.h"

#include <cstdio>
#include <cstring>

namespace apiutil
{
namespace
{

// Writes the distinct ids of the rules naming action, in rule order; -1
// (any) and the other negative values (nobody) are not ids.
void _describe_access_ids(doc_writer &w, const api_access_rule *rules, const char *action,
                          bool uids)
{
    w.begin_array();
    for (const api_access_rule *r = rules; r->action; ++r) {
        if (!access_rule_names(*r, action)) continue;
        const int64_t id = uids ? r->uid : r->gid;
        if (id < 0) continue;
        bool seen = false;
        for (const api_access_rule *p = rules; p != r && !seen; ++p)
            seen = access_rule_names(*p, action) && (uids ? p->uid : p->gid) == id;
        if (!seen) w.integer(id);
    }
    w.end_array();
}

} // namespace

access_view describe_access_of(const api_access_rule *rules, const char *action)
{
    access_view v;
    for (const api_access_rule *r = rules; r && r->action; ++r) {
        if (!access_rule_names(*r, action)) continue;
        v.restricted = true;
        if (access_rule_matches_all(*r)) v.anyone = true;
    }
    return v;
}

void describe_access(doc_writer &w, const api_access_rule *rules, const char *action)
{
    const access_view v = describe_access_of(rules, action);
    if (!v.restricted) return;
    w.key("x-apiutil-access");
    w.begin_object();
    w.member("description",
             v.anyone ? "Access rules name this action and admit every caller."
                      : "Only a caller (the peer of a Unix socket, or a transfer request from the "
                        "process that made the passed socket) whose user id or primary group id "
                        "is listed runs this action; any other caller, and a TCP peer, gets the "
                        "NotAuthorized fault.");
    w.key("anyone");
    w.boolean(v.anyone);
    w.key("uids");
    _describe_access_ids(w, rules, action, true);
    w.key("gids");
    _describe_access_ids(w, rules, action, false);
    w.end_object();
}

void describe_refusal_example(doc_writer &w, const char *action)
{
    const fault_row &row = api_fault_row(API_ERR_NOT_AUTHORIZED);
    char msg[API_ACTION_LEN + sizeof kAccessRefusedMsg];
    snprintf(msg, sizeof msg, kAccessRefusedMsg, action);
    const char *members[][2] = {
        {"Fault", row.fault},
        {"FaultCode", row.fault_code},
        {"FaultSubCode", row.fault_subcode},
        {"FaultReason", row.fault_reason},
        {"FaultMsg", msg},
    };
    w.key("examples");
    w.begin_object();
    w.key("NotAuthorized");
    w.begin_object();
    w.member("summary", "A caller the access rules do not admit");
    w.key("value");
    w.begin_object();
    for (const auto &m : members) {
        w.key(m[0]);
        if (m[1])
            w.string(m[1]);
        else
            w.null();
    }
    w.end_object();
    w.end_object();
    w.end_object();
}

} // namespace apiutil
