/* --list and --describe of apiutil-call: what a service offers, read from
 * the OpenAPI document it serves beside its path, or from its help page. */
#ifndef APIUTIL_CALL_DESCRIBE_H
#define APIUTIL_CALL_DESCRIBE_H

#include "apiutil.h"

#include <glib.h>

/* Prints the actions of target (a service prefix whose transfer row is set
 * up, or an endpoint) with their input fields, or, for describe, the input
 * and output records of action (which it then needs).  url_path (may be null) is the service
 * path of a unix: endpoint.  Returns the exit status: 0 printed, 1 no such
 * action, 2 the service could not be asked, 3 it could not be reached. */
int call_describe(const char *target, int describe, const char *action, const char *url_path,
                  int timeout);

/* From apiutil-call.c, which sends to the same targets: whether target is an
 * endpoint (unix:, tcp:, http://) rather than a service prefix, and the row
 * of prefix in the active prefix table (or null). */
gboolean call_is_endpoint(const char *target);
const api_transfer_path *call_prefix_row(const char *prefix);

#endif
