// Operations on any described record: deep copy of a record or an array of
// records into a pool (so a daemon can keep what was decoded into a request's
// pool beyond the request), a linear search and a debug printer.  No locks:
// the caller owns both pools and keeps the source unchanged while copying.
#include "foundation/common.h"
#include "types/types.h"

#include <cstdio>
#include <sys/types.h>

using namespace apiutil;

namespace
{

char *_record_copy_text(nbmem *mem, const char *text)
{
    if (!text) return nullptr;
    // nb_strdup gives nb_empty_string for "" and null (counted) on refusal.
    return nb_strdup(mem, text);
}

// n text pointers, each copied; null and API_EMPTY_ARRAY stand for no list.
char **_record_copy_list(nbmem *mem, char *const *src, int32_t n)
{
    if (n <= 0 || !src || src == API_EMPTY_ARRAY) return const_cast<char **>(src);
    auto *dst = static_cast<char **>(nb_malloc0(mem, sizeof(char *) * static_cast<size_t>(n)));
    if (!dst) return nullptr;
    for (int32_t i = 0; i < n; i++)
        dst[i] = _record_copy_text(mem, src[i]);
    return dst;
}

// Gives every copied blob its own bytes (len + 1 bytes, the extra one zero);
// a blob without bytes keeps its pointer.
void _record_own_blob_data(nbmem *mem, api_blob *b)
{
    if (b->len == 0 || !b->data) return;
    auto *data = static_cast<unsigned char *>(nb_malloc(mem, static_cast<size_t>(b->len) + 1));
    if (data) {
        memcpy(data, b->data, b->len);
        data[b->len] = 0;
    }
    b->data = data;
}

void _record_copy_boxed(void *dst, const void *src, const api_field_info &f, size_t width,
                        nbmem *mem)
{
    if (!type_optional(f.type)) {
        memcpy(field_addr(dst, f.offset), field_addr(src, f.offset), width);
        return;
    }
    void *p = field_ptr(src, f.offset);
    void *box = nullptr;
    if (p && (box = nb_malloc(mem, width))) memcpy(box, p, width);
    field_set(dst, f.offset, box);
}

} // namespace

extern "C" {

void nb_struct_copy(void *dst, const void *src, const api_struct_info *info, nbmem *mem)
{
    bool pending = false;
    int32_t count = 0;
    for (int32_t i = 0; i < info->field_count; i++) {
        const api_field_info &f = info->fields[i];
        switch (type_code(f.type)) {
        case API_TYPE_COUNT:
            count = field_get<int32_t>(src, f.offset);
            field_set(dst, f.offset, count);
            pending = true;
            break;
        case API_TYPE_INT:
            _record_copy_boxed(dst, src, f, type_datetime(f.type) ? sizeof(datetime_t) : 4, mem);
            break;
        case API_TYPE_ENUM:
        case API_TYPE_BOOL:
            _record_copy_boxed(dst, src, f, 4, mem);
            break;
        case API_TYPE_DOUBLE:
        case API_TYPE_INT64:
            _record_copy_boxed(dst, src, f, 8, mem);
            break;
        case API_TYPE_STRING:
        case API_TYPE_RAWJSON:
            // After a count the field holds a list of texts (simple format).
            if (pending) {
                field_set(dst, f.offset,
                          _record_copy_list(mem, field_get<char **>(src, f.offset), count));
                pending = false;
            } else {
                field_set(dst, f.offset,
                          _record_copy_text(mem, field_get<const char *>(src, f.offset)));
            }
            break;
        case API_TYPE_STRINGLIST:
            if (pending)
                field_set(dst, f.offset,
                          _record_copy_list(mem, field_get<char **>(src, f.offset), count));
            pending = false;
            break;
        case API_TYPE_STRUCT: {
            const auto *ref = static_cast<const api_struct_info *>(f.ref);
            void *p = field_ptr(src, f.offset);
            void *copy = p;
            if (p && p != API_EMPTY_ARRAY) {
                if (!ref || (pending && count <= 0))
                    copy = nullptr;
                else if (!pending)
                    copy = nb_struct_array_copy(p, 1, ref, mem);
                else
                    copy = nb_struct_array_copy(p, count, ref, mem);
            }
            field_set(dst, f.offset, copy);
            pending = false;
            break;
        }
        case API_TYPE_HEXBLOB: {
            int32_t n = pending ? count : 1;
            pending = false;
            api_blob *blobs;
            if (type_optional(f.type)) {
                auto *p = static_cast<const api_blob *>(field_ptr(src, f.offset));
                blobs = nullptr;
                if (p == API_EMPTY_ARRAY) {
                    blobs = const_cast<api_blob *>(p);
                } else if (p && n > 0) {
                    blobs = static_cast<api_blob *>(
                        nb_malloc(mem, sizeof(api_blob) * static_cast<size_t>(n)));
                    if (blobs) memcpy(blobs, p, sizeof(api_blob) * static_cast<size_t>(n));
                }
                field_set(dst, f.offset, blobs);
                if (!blobs || blobs == API_EMPTY_ARRAY) n = 0;
            } else {
                n = blobs_in_record(info, f.offset, n);
                blobs = reinterpret_cast<api_blob *>(field_addr(dst, f.offset));
                memcpy(blobs, field_addr(src, f.offset), sizeof(api_blob) * static_cast<size_t>(n));
            }
            for (int32_t k = 0; k < n; k++)
                _record_own_blob_data(mem, &blobs[k]);
            break;
        }
        default:
            break;
        }
    }
}

void *nb_struct_array_copy(const void *src, int32_t count, const api_struct_info *info, nbmem *mem)
{
    if (count < 1) return nullptr;
    // Where size_t has 32 bits the product can pass it: such an array is
    // more than the heap holds, and the pool refuses SIZE_MAX.
    size_t size = info->size && static_cast<size_t>(count) > SIZE_MAX / info->size
                      ? SIZE_MAX
                      : static_cast<size_t>(count) * info->size;
    if (size == 0) {
        if (debug_on(kTracePool))
            g_log(nullptr, kLogMessage, "%snb_malloc: %i size: %zd\n", kLogPrefix, mem->allocs,
                  static_cast<ssize_t>(0));
        return nullptr;
    }
    void *dst = nb_malloc0(mem, size);
    if (!dst) return nullptr;
    for (int32_t i = 0; i < count; i++)
        nb_struct_copy(static_cast<char *>(dst) + static_cast<size_t>(i) * info->size,
                       static_cast<const char *>(src) + static_cast<size_t>(i) * info->size, info,
                       mem);
    return dst;
}

int nb_index_of(const void *array, int32_t count, size_t size, const void *key,
                int (*cmp)(const void *element, const void *key))
{
    if (!key || count < 1 || !array || !cmp) return -1;
    for (int32_t i = 0; i < count; i++)
        if (cmp(static_cast<const char *>(array) + static_cast<size_t>(i) * size, key) == 0)
            return i;
    return -1;
}

void print_struct(const void *rec, const api_struct_info *info, int depth, const char *suffix)
{
    debug_mask_init();
    apireq tmp;
    apireq_init(&tmp);
    JSON_encode(&tmp, rec, info, depth, suffix ? suffix : "");
    if (tmp.resp_start && tmp.resp_end > tmp.resp_start) puts(tmp.resp_start);
    apireq_done(&tmp);
}

} // extern "C"
