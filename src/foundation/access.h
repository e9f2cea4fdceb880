// How a table of access rules reads: which rules name an action and which
// peers a rule matches.  Shared by the check of the default service handlers
// and by the description documents, so both say the same.  Private to the
// library; the tables are read-only.
#pragma once

#include "apiutil.h"

#include <cstring>

namespace apiutil
{

// The detail message of the fault that refuses a caller, filled with the
// action's name.
inline constexpr char kAccessRefusedMsg[] = "Function '%s' not allowed for this caller";

// Whether the rule names action, by its name or by "*".
inline bool access_rule_names(const api_access_rule &rule, const char *action)
{
    return strcmp(rule.action, "*") == 0 || strcmp(rule.action, action) == 0;
}

// Whether the rule matches every peer, one without credentials too.
inline bool access_rule_matches_all(const api_access_rule &rule)
{
    return rule.uid == -1 && rule.gid == -1;
}

// Whether the rule matches a peer with these credentials: one of its ids
// that is not -1 equals the peer's.
inline bool access_rule_matches(const api_access_rule &rule, const api_peer &peer)
{
    return access_rule_matches_all(rule) || (rule.uid != -1 && rule.uid == peer.uid) ||
           (rule.gid != -1 && rule.gid == peer.gid);
}

// Whether any rule of the table (ended by a null action) names action.
inline bool access_restricts(const api_access_rule *rules, const char *action)
{
    for (; rules && rules->action; ++rules)
        if (access_rule_names(*rules, action)) return true;
    return false;
}

} // namespace apiutil
