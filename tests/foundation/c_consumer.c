/* A C11 program that uses the installed library the way a daemon does: a
 * request, a response text grown past its first block, a pool copy, a record
 * described with API_FIELD and encoded, and the release of it all.  Prints
 * what it saw; the test compares the lines. */
#include <apiutil.h>

#include <stdio.h>
#include <string.h>

typedef struct visit {
    char *who;
    int32_t *times; /* optional: boxed */
} visit;

static const api_field_info visit_fields[] = {
    API_FIELD(visit, who, API_TYPE_STRING, NULL),
    API_FIELD(visit, times, API_TYPE_INT | API_FIELD_OPTIONAL, NULL),
};
static const api_struct_info visit_info = {"Visit", NULL, sizeof(visit), 2, visit_fields};

int main(void)
{
    apireq *req = apireq_new();
    if (!req) return 1;
    /* 3000 bytes: more than the first 2048-byte block holds. */
    for (int i = 0; i < 300; i++)
        api_outbuf(req, "0123456789", 10);
    const char *msg = NULL;
    int err = apireq_get_api_error(req, &msg);
    const char *start = apireq_get_resp_start(req);
    const char *end = apireq_get_resp_end(req);
    char *copy = nb_strdup(apireq_mem(req), "pool");
    printf("len=%ld err=%d nul=%d tail=%s copy=%s failures=%u\n", (long)(end - start), err,
           *end == '\0', end - 4, copy, nbmem_check(apireq_mem(req)));
    apireq_free(req);

    req = apireq_new();
    if (!req) return 1;
    int32_t three = 3;
    visit v = {"lab", &three};
    JSON_encode(req, &v, &visit_info, 0, "");
    fputs(apireq_get_resp_start(req), stdout);
    apireq_free(req);
    return 0;
}
