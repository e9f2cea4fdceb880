/* The door registry's actions and the state behind them.
 *
 * Actions run on the servers' pool threads, several at once, so the state
 * sits behind one mutex.  Each door lives in a pool of its own (nbmem_new),
 * filled with nb_struct_copy from the request that set it: replacing or
 * deleting a door releases exactly its memory.  Answers are deep copies into
 * the request's pool, made under the mutex, so the encoders never read state
 * that another thread may be replacing.
 *
 * WaitForChange keeps its request (API_RESULT_KEPT) instead of sleeping in
 * the action, so a waiting client costs a descriptor, not a pool thread.  A
 * waiter is listed while it waits; a change or its time-out takes it off the
 * list under the mutex, fills its answer there, and answers and releases the
 * request after the mutex is let go.  Whoever takes a waiter off the list
 * owns its request, so it is answered once and nothing reaches it after.
 */
#include "door-registry.h"

#include <glib.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* One registered door. An entry is never edited in place: SetDoor and UploadDoorImage build a
   fresh one and swap it in, so a failed copy leaves the old door as it was. An entry with image
   bytes also has rec->image filled in, since an upload sets both and SetDoor carries both over. */
typedef struct door_entry {
    nbmem *mem; /* owns rec and image */
    door *rec;
    unsigned char *image; /* uploaded bytes, or null */
    uint32_t image_len;
} door_entry;

typedef struct door_waiter {
    apireq *req;
    guint64 token;  /* what the time-out names the waiter by */
    int32_t since;  /* the generation the client has seen */
    GSource *timer; /* its time-out on the main loop */
} door_waiter;

static struct {
    GMutex lock;
    GPtrArray *doors; /* door_entry *, sorted by id */
    int32_t generation;
    char last[DOOR_ID_MAX + 1];
    GList *waiters; /* door_waiter *, waiting for a change */
    /* Counts listed sleepers, including those already woken that have not yet got the lock back to
       leave. */
    int waiting;
    int max_waiters;
    guint64 next_token;
    gboolean closing;
} registry;

/* ------------------------------------------------------------------------ */
/* Checks                                                                    */

/* Texts end up in every format; refuse what would garble them. */
static gboolean door_text_ok(const char *text, size_t max)
{
    /* The limit counts bytes, not characters: an accented letter of two bytes uses up two of max.
       Empty text is refused too, so callers that allow it test for it first. */
    size_t len = strlen(text);
    if (len == 0 || len > max || !g_utf8_validate(text, (gssize)len, NULL)) return FALSE;
    /* Read as unsigned so that UTF-8 bytes from 0x80 up are not taken for negative values below
       0x20. What is refused here is the ASCII control characters, tab and newline among them, and
       DEL. */
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        if (*p < 0x20 || *p == 0x7f) return FALSE;
    return TRUE;
}

/* Accepts ASCII only, whatever the locale. The length limit also guarantees that registry.last can
   hold the id uncut. */
static gboolean door_id_ok(const char *id)
{
    size_t len = strlen(id);
    if (len == 0 || len > DOOR_ID_MAX) return FALSE;
    for (const char *p = id; *p; p++)
        if (!g_ascii_isalnum(*p) && *p != '-' && *p != '.' && *p != '_') return FALSE;
    return TRUE;
}

/* Checks the id member of any input; records the fault and returns FALSE. */
static gboolean door_check_id(apireq *req, const char *id)
{
    if (!id) {
        apireq_set_fault(req, API_ERR_INVALID_ARGS, NULL, "id missing.");
        return FALSE;
    }
    if (!door_id_ok(id)) {
        apireq_set_fault(req, API_ERR_INVALID_ARG_VAL, NULL,
                         "id must be 1 to %d letters, digits, '-', '.' or '_'", DOOR_ID_MAX);
        return FALSE;
    }
    return TRUE;
}

/* ------------------------------------------------------------------------ */
/* State (callers hold registry.lock)                                        */

static int door_find(const char *id, gboolean *found)
{
    /* Binary search over [lo, hi) in strcmp order, which is by byte: "B" sorts before "a" and "10"
       before "9". On a miss the result is where the id belongs. With a, c, e and the id d: mid 1
       is c, so lo becomes 2; mid 2 is e, so hi becomes 2; the answer is 2, between c and e. */
    guint lo = 0, hi = registry.doors->len;
    while (lo < hi) {
        guint mid = (lo + hi) / 2;
        door_entry *e = g_ptr_array_index(registry.doors, mid);
        int c = strcmp(e->rec->id, id);
        if (c == 0) {
            *found = TRUE;
            return (int)mid;
        }
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *found = FALSE;
    return (int)lo;
}

/* Serves as the array's free function and is also called directly where an entry is replaced. The
   struct itself comes from GLib's heap, outside the pool, so it needs its own g_free. */
static void door_entry_free(gpointer p)
{
    door_entry *e = p;
    nbmem_free(e->mem);
    g_free(e);
}

/* A new entry holding a deep copy of shallow (which may point into a
 * request, the stack or another entry) and of the image bytes. */
static door_entry *door_entry_new(const door *shallow, const unsigned char *image,
                                  uint32_t image_len)
{
    nbmem *mem = nbmem_new();
    if (!mem) return NULL;
    door *rec = nb_malloc0(mem, sizeof *rec);
    /* Zero bytes leave the image null, which is how the rest of the code recognises a door without
       one. */
    unsigned char *bytes = image_len ? nb_malloc(mem, image_len) : NULL;
    if (rec) nb_struct_copy(rec, shallow, &door_info, mem);
    /* nb_struct_copy is not asked for a result; the pool's own state is checked afterwards
       instead. Freeing the pool then drops a half-made copy in one go. */
    if (!rec || (image_len && !bytes) || nbmem_check(mem) != 0) {
        nbmem_free(mem);
        return NULL;
    }
    if (bytes) memcpy(bytes, image, image_len);
    /* g_new0 aborts the program when memory runs out, so there is no null to handle after this
       point. */
    door_entry *e = g_new0(door_entry, 1);
    e->mem = mem;
    e->rec = rec;
    e->image = bytes;
    e->image_len = image_len;
    return e;
}

/* A copy of rec in the request's pool, for the answer. */
static door *door_copy_out(apireq *req, const door *rec)
{
    door *copy = nb_malloc0(apireq_mem(req), sizeof *copy);
    if (copy) nb_struct_copy(copy, rec, &door_info, apireq_mem(req));
    return copy;
}

static void door_announce_waiting(void);

/* Under the lock: the answer of a WaitForChange, in its request's pool. */
static void door_wait_fill(apireq *req, int32_t since)
{
    door_wait_response *out = apireq_get_response_data(req);
    out->generation = registry.generation;
    out->changed = registry.generation != since;
    if (out->changed && registry.last[0]) out->door = nb_strdup(apireq_mem(req), registry.last);
}

/* Under the lock: takes w off the list of waiters and fills its answer; its
 * request is the caller's from here on. */
static void door_wait_take(door_waiter *w)
{
    registry.waiters = g_list_remove(registry.waiters, w);
    registry.waiting--;
    door_wait_fill(w->req, w->since);
}

/* Under the lock: takes every waiter, for door_wait_answer_all. */
static GList *door_wait_take_all(void)
{
    GList *taken = registry.waiters;
    registry.waiters = NULL;
    for (GList *l = taken; l; l = l->next) {
        door_waiter *w = l->data;
        registry.waiting--;
        door_wait_fill(w->req, w->since);
    }
    if (taken) door_announce_waiting();
    return taken;
}

/* Without the lock: sends a taken waiter's answer, the same bytes the
 * service handler sends for an answer the action returns, and releases its
 * request. */
static void door_wait_answer(door_waiter *w)
{
    apireq *req = w->req;
    const api_struct_info *info = apireq_get_response_info(req);
    api_build_response(req, apireq_get_response_data(req), info, info->name);
    apireq_send_response(req);
    apireq_free(req);
    g_source_destroy(w->timer);
    g_source_unref(w->timer);
    g_free(w);
}

static void door_wait_answer_all(GList *taken)
{
    g_list_free_full(taken, (GDestroyNotify)door_wait_answer);
}

/* Under the lock: a change; the waiters it answers are the caller's to
 * answer once the lock is let go. */
static GList *door_changed(const char *id)
{
    registry.generation++;
    g_strlcpy(registry.last, id, sizeof registry.last);
    return door_wait_take_all();
}

/* The formatted time sits in a local buffer, so the caller gets a copy that lasts as long as the
   request's pool. */
static char *door_now(apireq *req)
{
    char text[32];
    return nb_strdup(apireq_mem(req), time_t_to_dateTimestr(time(NULL), 1, text));
}

/* ------------------------------------------------------------------------ */
/* Actions                                                                   */

static gboolean door_has_tag(const door *d, const char *tag)
{
    /* API_EMPTY_ARRAY is a marker for "present but empty" and must not be indexed, so it is ruled
       out before the loop along with null. Tags match exactly, case included. */
    if (d->tags == API_EMPTY_ARRAY || !d->tags) return FALSE;
    for (int32_t i = 0; i < d->sizetags; i++)
        if (d->tags[i] && strcmp(d->tags[i], tag) == 0) return TRUE;
    return FALSE;
}

static int door_list(apireq *req)
{
    const door_list_request *in = apireq_get_request_data(req);
    door_list_response *out = apireq_get_response_data(req);
    const char *tag = in && in->tag && *in->tag ? in->tag : NULL;

    g_mutex_lock(&registry.lock);
    guint n = registry.doors->len;
    door *doors = n ? nb_malloc0(apireq_mem(req), n * sizeof *doors) : NULL;
    int32_t count = 0;
    if (n && !doors) {
        g_mutex_unlock(&registry.lock);
        return apireq_set_fault(req, API_ERR_NOMEM, NULL, "no memory for %u doors", n);
    }
    for (guint i = 0; i < n; i++) {
        door_entry *e = g_ptr_array_index(registry.doors, i);
        if (tag && !door_has_tag(e->rec, tag)) continue;
        nb_struct_copy(&doors[count++], e->rec, &door_info, apireq_mem(req));
    }
    g_mutex_unlock(&registry.lock);

    out->sizedoors = count;
    out->doors = count ? doors : API_EMPTY_ARRAY;
    return API_RESULT_RESPOND;
}

static int door_get(apireq *req)
{
    const door_id_request *in = apireq_get_request_data(req);
    door_get_response *out = apireq_get_response_data(req);
    if (!door_check_id(req, in->id)) return API_RESULT_RESPOND;

    gboolean found;
    g_mutex_lock(&registry.lock);
    int i = door_find(in->id, &found);
    if (found)
        out->door = door_copy_out(req, ((door_entry *)g_ptr_array_index(registry.doors, i))->rec);
    g_mutex_unlock(&registry.lock);
    if (!found)
        return apireq_set_fault(req, API_ERR_NOT_FOUND, NULL, "Door '%s' not found", in->id);
    return API_RESULT_RESPOND;
}

/* Validates the members of a SetDoor that are present. */
static gboolean door_check_set(apireq *req, const door_set_request *in)
{
    if (!door_check_id(req, in->id)) return FALSE;
    if (in->name && !door_text_ok(in->name, DOOR_NAME_MAX)) {
        apireq_set_fault(req, API_ERR_INVALID_ARG_VAL, NULL,
                         "name must be 1 to %d characters of printable UTF-8", DOOR_NAME_MAX);
        return FALSE;
    }
    if (in->location) {
        const door_location *loc = in->location;
        if (loc->building && *loc->building && !door_text_ok(loc->building, DOOR_NAME_MAX)) {
            apireq_set_fault(req, API_ERR_INVALID_ARG_VAL, NULL,
                             "location building must be printable UTF-8 of at most %d bytes",
                             DOOR_NAME_MAX);
            return FALSE;
        }
        if (loc->floor < -5 || loc->floor > 200) {
            apireq_set_fault(req, API_ERR_INVALID_ARG_VAL, NULL, "floor %d out of range -5..200",
                             (int)loc->floor);
            return FALSE;
        }
    }
    if (in->lock) {
        if (!api_enum_to_string(door_lock_modes, in->lock->mode)) {
            apireq_set_fault(req, API_ERR_INVALID_ARG_VAL, NULL,
                             "lock mode must be Locked, Unlocked or Scheduled");
            return FALSE;
        }
        if (in->lock->relockTime < 0 || in->lock->relockTime > 3600) {
            apireq_set_fault(req, API_ERR_INVALID_ARG_VAL, NULL,
                             "relockTime %d out of range 0..3600", (int)in->lock->relockTime);
            return FALSE;
        }
    }
    if (in->tags && in->tags != API_EMPTY_ARRAY) {
        if (in->sizetags > DOOR_TAGS_MAX) {
            apireq_set_fault(req, API_ERR_INVALID_ARG_VAL, NULL, "at most %d tags", DOOR_TAGS_MAX);
            return FALSE;
        }
        for (int32_t i = 0; i < in->sizetags; i++) {
            if (!in->tags[i] || !door_text_ok(in->tags[i], DOOR_TAG_MAX)) {
                apireq_set_fault(req, API_ERR_INVALID_ARG_VAL, NULL,
                                 "tag %d must be 1 to %d characters of printable UTF-8", (int)i,
                                 DOOR_TAG_MAX);
                return FALSE;
            }
        }
    }
    return TRUE;
}

static int door_set(apireq *req)
{
    const door_set_request *in = apireq_get_request_data(req);
    door_set_response *out = apireq_get_response_data(req);
    if (!door_check_set(req, in)) return API_RESULT_RESPOND;

    door_location location = {(char *)nb_empty_string, 0};
    door_lock lock = {DOOR_LOCK_LOCKED, 5};
    door next = {0};

    g_mutex_lock(&registry.lock);
    gboolean found;
    int i = door_find(in->id, &found);
    door_entry *old = found ? g_ptr_array_index(registry.doors, i) : NULL;
    if (!old) {
        if (!in->name) {
            g_mutex_unlock(&registry.lock);
            return apireq_set_fault(req, API_ERR_INVALID_ARGS, NULL, "name missing.");
        }
        if (registry.doors->len >= DOOR_COUNT_MAX) {
            g_mutex_unlock(&registry.lock);
            return apireq_set_fault(req, API_ERR_ACTION_FAILURE, NULL,
                                    "The registry holds %d doors already", DOOR_COUNT_MAX);
        }
        next.id = in->id;
        next.location = &location;
        next.lock = &lock;
        next.tags = API_EMPTY_ARRAY;
        next.enabled = 1;
    } else {
        next = *old->rec; /* shallow: copied deep below, before old goes */
    }
    if (in->name) next.name = in->name;
    if (in->location) {
        location = *in->location;
        if (!location.building) location.building = (char *)nb_empty_string;
        next.location = &location;
    }
    if (in->lock) next.lock = in->lock;
    if (in->tags) {
        next.sizetags = in->tags == API_EMPTY_ARRAY ? 0 : in->sizetags;
        next.tags = next.sizetags ? in->tags : API_EMPTY_ARRAY;
    }
    if (in->enabled) next.enabled = *in->enabled ? 1 : 0;
    next.modified = door_now(req);

    door_entry *e = door_entry_new(&next, old ? old->image : NULL, old ? old->image_len : 0);
    if (!e) {
        g_mutex_unlock(&registry.lock);
        return apireq_set_fault(req, API_ERR_NOMEM, NULL, "no memory for door '%s'", in->id);
    }
    if (old) {
        g_ptr_array_index(registry.doors, i) = e;
        door_entry_free(old);
    } else {
        g_ptr_array_insert(registry.doors, i, e);
    }
    GList *due = door_changed(e->rec->id);
    out->door = door_copy_out(req, e->rec);
    out->created = old == NULL;
    g_mutex_unlock(&registry.lock);
    door_wait_answer_all(due);
    return API_RESULT_RESPOND;
}

static int door_delete(apireq *req)
{
    const door_id_request *in = apireq_get_request_data(req);
    door_delete_response *out = apireq_get_response_data(req);
    if (!door_check_id(req, in->id)) return API_RESULT_RESPOND;

    gboolean found;
    GList *due = NULL;
    g_mutex_lock(&registry.lock);
    int i = door_find(in->id, &found);
    if (found) {
        g_ptr_array_remove_index(registry.doors, (guint)i); /* frees the entry */
        due = door_changed(in->id);
        out->generation = registry.generation;
    }
    g_mutex_unlock(&registry.lock);
    door_wait_answer_all(due);
    if (!found)
        return apireq_set_fault(req, API_ERR_NOT_FOUND, NULL, "Door '%s' not found", in->id);
    out->id = in->id;
    return API_RESULT_RESPOND;
}

/* The last path component of what the client called the file. */
static const char *door_base_name(const char *name)
{
    /* Handles both separators, so "C:\pics\front.png" and "pics/front.png" both give "front.png".
       A name ending in a separator gives an empty text, which door_upload replaces with its
       default. */
    const char *base = name;
    for (const char *p = name; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    return base;
}

static int door_upload(apireq *req)
{
    const door_upload_request *in = apireq_get_request_data(req);
    door_upload_response *out = apireq_get_response_data(req);
    if (!door_check_id(req, in->id)) return API_RESULT_RESPOND;
    if (!in->image.data || in->image.len == 0)
        return apireq_set_fault(req, API_ERR_INVALID_ARGS, NULL, "image missing.");
    if (in->image.len > DOOR_IMAGE_MAX)
        return apireq_set_fault(req, API_ERR_INVALID_ARG_VAL, NULL,
                                "image of %u bytes is larger than %d", (unsigned)in->image.len,
                                DOOR_IMAGE_MAX);
    const char *filename = in->filename && *in->filename ? door_base_name(in->filename) : "";
    if (!*filename) filename = "image.bin";
    if (!door_text_ok(filename, DOOR_FILENAME_MAX))
        return apireq_set_fault(req, API_ERR_INVALID_ARG_VAL, NULL,
                                "filename must be 1 to %d characters of printable UTF-8",
                                DOOR_FILENAME_MAX);

    gchar *digest = g_compute_checksum_for_data(G_CHECKSUM_SHA256, in->image.data, in->image.len);
    door_image_info info = {(char *)filename, (int32_t)in->image.len, digest};

    g_mutex_lock(&registry.lock);
    gboolean found;
    int i = door_find(in->id, &found);
    door_entry *e = NULL;
    GList *due = NULL;
    if (found) {
        door_entry *old = g_ptr_array_index(registry.doors, i);
        door next = *old->rec;
        next.image = &info;
        next.modified = door_now(req);
        e = door_entry_new(&next, in->image.data, in->image.len);
        if (e) {
            g_ptr_array_index(registry.doors, i) = e;
            door_entry_free(old);
            due = door_changed(e->rec->id);
            out->id = nb_strdup(apireq_mem(req), e->rec->id);
            out->image = nb_malloc0(apireq_mem(req), sizeof *out->image);
            if (out->image)
                nb_struct_copy(out->image, e->rec->image, &door_image_info_info, apireq_mem(req));
        }
    }
    g_mutex_unlock(&registry.lock);
    door_wait_answer_all(due);
    g_free(digest);
    if (!found)
        return apireq_set_fault(req, API_ERR_NOT_FOUND, NULL, "Door '%s' not found", in->id);
    if (!e)
        return apireq_set_fault(req, API_ERR_NOMEM, NULL, "no memory for an image of %u bytes",
                                (unsigned)in->image.len);
    return API_RESULT_RESPOND;
}

static int door_get_image(apireq *req)
{
    const door_id_request *in = apireq_get_request_data(req);
    door_image_response *out = apireq_get_response_data(req);
    if (!door_check_id(req, in->id)) return API_RESULT_RESPOND;

    g_mutex_lock(&registry.lock);
    gboolean found;
    int i = door_find(in->id, &found);
    door_entry *e = found ? g_ptr_array_index(registry.doors, i) : NULL;
    gboolean has_image = e && e->image;
    if (has_image) {
        out->id = nb_strdup(apireq_mem(req), e->rec->id);
        out->filename = nb_strdup(apireq_mem(req), e->rec->image->filename);
        out->image.data = nb_malloc(apireq_mem(req), e->image_len);
        if (out->image.data) {
            memcpy(out->image.data, e->image, e->image_len);
            out->image.len = e->image_len;
        }
    }
    g_mutex_unlock(&registry.lock);
    if (!found)
        return apireq_set_fault(req, API_ERR_NOT_FOUND, NULL, "Door '%s' not found", in->id);
    if (!has_image)
        return apireq_set_fault(req, API_ERR_NOT_FOUND, NULL, "Door '%s' has no image", in->id);
    if (!out->image.data)
        return apireq_set_fault(req, API_ERR_NOMEM, NULL, "no memory for the image");
    return API_RESULT_RESPOND;
}

/* Main-loop thread: the time-out of one waiter, named by its token so that
 * a waiter already answered is simply not found. */
static gboolean door_wait_expired(gpointer data)
{
    guint64 token = *(const guint64 *)data;
    door_waiter *due = NULL;
    g_mutex_lock(&registry.lock);
    for (GList *l = registry.waiters; l; l = l->next) {
        door_waiter *w = l->data;
        if (w->token == token) {
            due = w;
            door_wait_take(w);
            door_announce_waiting();
            break;
        }
    }
    g_mutex_unlock(&registry.lock);
    if (due) door_wait_answer(due);
    return G_SOURCE_REMOVE;
}

/* Under the lock: the number of waiters as the service manager's status
 * line ("STATUS=1 waiting"), which is also what tests wait on. */
static void door_announce_waiting(void)
{
    /* Sent under the lock so that status lines leave in the same order as the counts changed. */
    char state[48];
    snprintf(state, sizeof state, "STATUS=%d waiting", registry.waiting);
    door_notify(state);
}

static int door_wait(apireq *req)
{
    const door_wait_request *in = apireq_get_request_data(req);
    int32_t timeout = in->timeout ? *in->timeout : 30;
    if (timeout < 0 || timeout > DOOR_WAIT_MAX)
        return apireq_set_fault(req, API_ERR_INVALID_ARG_VAL, NULL, "timeout %d out of range 0..%d",
                                (int)timeout, DOOR_WAIT_MAX);
    if (in->since && *in->since < 0)
        return apireq_set_fault(req, API_ERR_INVALID_ARG_VAL, NULL, "since must not be negative");

    g_mutex_lock(&registry.lock);
    int32_t since = in->since ? *in->since : registry.generation;
    if (registry.generation == since && timeout > 0 && !registry.closing) {
        /* A waiter costs a descriptor and its request's memory: bounded. */
        if (registry.waiting >= registry.max_waiters) {
            g_mutex_unlock(&registry.lock);
            /* A fault code of the registry's own tells clients to retry. */
            return apireq_set_fault(req, API_ERR_ACTION_FAILURE, "door:Busy",
                                    "%d requests are waiting already", registry.max_waiters);
        }
        door_waiter *w = g_new0(door_waiter, 1);
        w->req = req;
        w->token = ++registry.next_token;
        w->since = since;
        guint64 *token = g_new(guint64, 1);
        *token = w->token;
        w->timer = g_timeout_source_new((guint)timeout * 1000u);
        g_source_set_callback(w->timer, door_wait_expired, token, g_free);
        registry.waiters = g_list_prepend(registry.waiters, w);
        registry.waiting++;
        door_announce_waiting();
        /* Attached under the lock: the time-out finds the waiter listed. */
        g_source_attach(w->timer, NULL);
        g_mutex_unlock(&registry.lock);
        /* From here on a change or the time-out answers and releases req. */
        return API_RESULT_KEPT;
    }
    door_wait_fill(req, since);
    g_mutex_unlock(&registry.lock);
    return API_RESULT_RESPOND;
}

/* Takes no input, in line with the null request type in its table entry, so it must not ask for
   request data. */
static int door_status(apireq *req)
{
    door_status_response *out = apireq_get_response_data(req);
    g_mutex_lock(&registry.lock);
    out->doors = (int32_t)registry.doors->len;
    out->generation = registry.generation;
    out->waiting = registry.waiting;
    g_mutex_unlock(&registry.lock);
    return API_RESULT_RESPOND;
}

/* Each row ties an action name to its input type, output type and handler. A handler casts its
   data without a check, so the types named here must match the structs it reads and fills. The
   null row ends the table. */
static const api_action_entry door_actions[] = {
    {"ListDoors", &door_list_request_info, &door_list_response_info, door_list},
    {"GetDoor", &door_get_request_info, &door_get_response_info, door_get},
    {"SetDoor", &door_set_request_info, &door_set_response_info, door_set},
    {"DeleteDoor", &door_delete_request_info, &door_delete_response_info, door_delete},
    {"UploadDoorImage", &door_upload_request_info, &door_upload_response_info, door_upload},
    {"GetDoorImage", &door_image_request_info, &door_image_response_info, door_get_image},
    {"WaitForChange", &door_wait_request_info, &door_wait_response_info, door_wait},
    {"GetStatus", NULL, &door_status_response_info, door_status},
    {NULL, NULL, NULL, NULL},
};

const api_action_table door_service = {&door_namespace, door_actions};

/* Must run before any action. The free function lets removal and the final unref release entries;
   the sleeper limit is raised to at least 1, so 0 or less does not turn every wait away. */
void door_registry_init(int max_waiters)
{
    g_mutex_init(&registry.lock);
    registry.doors = g_ptr_array_new_with_free_func(door_entry_free);
    registry.max_waiters = max_waiters > 0 ? max_waiters : 1;
}

void door_registry_close(void)
{
    g_mutex_lock(&registry.lock);
    registry.closing = TRUE;
    GList *due = door_wait_take_all();
    g_mutex_unlock(&registry.lock);
    door_wait_answer_all(due);
}

/* Call only once no action or time-out can run any more, since each of them takes this mutex.
   Dropping the array frees every entry and its pool. */
void door_registry_free(void)
{
    g_ptr_array_unref(registry.doors);
    registry.doors = NULL;
    g_mutex_clear(&registry.lock);
}
