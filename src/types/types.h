// Reading and writing the fields of a described record.  Every codec, the
// record copy and the debug printer walk descriptors the same way; these
// helpers keep the storage rules (type code, optional boxes, date-times,
// blob arrays inside the record) in one place.  Private to the library.
#pragma once

#include "apiutil.h"

#include <cstdint>
#include <cstring>
#include <ctime>

namespace apiutil
{

inline uint32_t type_code(uint32_t type)
{
    return type & API_TYPE_MASK;
}
inline bool type_optional(uint32_t type)
{
    return (type & API_FIELD_OPTIONAL) != 0;
}
inline bool type_hidden(uint32_t type)
{
    return (type & API_FIELD_HIDDEN) != 0;
}
inline bool type_datetime(uint32_t type)
{
    return (type & API_SUBTYPE_MASK) == API_SUBTYPE_DATETIME;
}
// Codes 0, 1 and above 12 carry no value in any codec.
inline bool type_has_value(uint32_t type)
{
    uint32_t code = type_code(type);
    return code >= API_TYPE_INT && code <= API_TYPE_RAWJSON;
}

// A date-time integer holds a time_t: 64 bits wherever the C library offers
// them, also on the 32-bit device (the build asks for _TIME_BITS=64).
using datetime_t = time_t;

// Field storage may be unaligned in a packed record: always go through
// memcpy, which compiles to a plain load or store.
template <typename T> inline T field_get(const void *rec, uint32_t offset)
{
    T v;
    memcpy(&v, static_cast<const char *>(rec) + offset, sizeof v);
    return v;
}

template <typename T> inline void field_set(void *rec, uint32_t offset, T v)
{
    memcpy(static_cast<char *>(rec) + offset, &v, sizeof v);
}

inline char *field_addr(void *rec, uint32_t offset)
{
    return static_cast<char *>(rec) + offset;
}
inline const char *field_addr(const void *rec, uint32_t offset)
{
    return static_cast<const char *>(rec) + offset;
}

inline void *field_ptr(const void *rec, uint32_t offset)
{
    return field_get<void *>(rec, offset);
}

// The value of an optional scalar lives behind the pointer in the field,
// otherwise in the field itself.
inline const char *scalar_addr(const void *rec, const api_field_info &f)
{
    if (type_optional(f.type)) return static_cast<const char *>(field_ptr(rec, f.offset));
    return field_addr(rec, f.offset);
}

// A blob array without API_FIELD_OPTIONAL is stored in the record from the
// field on; a count larger than the record can hold would read or write past
// it, so it is cut to the blobs that fit.
inline int32_t blobs_in_record(const api_struct_info *info, uint32_t offset, int32_t n)
{
    if (n <= 0 || offset >= info->size) return 0;
    uint32_t fit = (info->size - offset) / sizeof(api_blob);
    return static_cast<uint32_t>(n) < fit ? n : static_cast<int32_t>(fit);
}

// Whether the field right before `index` is a count, which makes this field
// an array (string lists, record arrays, blob arrays; a text field after a
// count is a list of texts).
inline bool follows_count(const api_struct_info *info, int32_t index)
{
    return index > 0 && type_code(info->fields[index - 1].type) == API_TYPE_COUNT;
}

// Whether decoders refuse a record without field index: the field is
// flagged API_FIELD_REQUIRED, or it is the array after a count so flagged.
// A count itself never arrives (its array does).
inline bool field_required(const api_struct_info *info, int32_t index)
{
    const api_field_info &f = info->fields[index];
    if (type_code(f.type) == API_TYPE_COUNT) return false;
    if (f.type & API_FIELD_REQUIRED) return true;
    return follows_count(info, index) && (info->fields[index - 1].type & API_FIELD_REQUIRED);
}

} // namespace apiutil
