// A record with a field of every type code (optional, list and date-time
// forms among them), for the tests and the fuzz targets that decode into
// one.
#pragma once

#include "apiutil.h"

#include <cstddef>
#include <cstdint>

namespace apiutil_test
{

// Pairs two plain C records with constant tables that describe their layout by field name, offset
// and type code. The outer record's table points at the item's table for both its single nested
// item and its item array, so a struct and its table must change together.
struct every_item {
    int32_t id;
    char *name;
};
inline constexpr api_field_info kEveryItemFields[] = {
    {"id", offsetof(every_item, id), API_TYPE_INT, nullptr},
    {"name", offsetof(every_item, name), API_TYPE_STRING | API_MAXLENGTH(16), nullptr},
};
// The field count 2 is written by hand, so a field added to kEveryItemFields needs it raised too.
inline constexpr api_struct_info kEveryItemInfo = {"Item", nullptr, sizeof(every_item), 2,
                                                   kEveryItemFields};

// opt_i is a pointer, so null can be told apart from a present 0, which a plain int32_t could not
// show.
struct every_type {
    int32_t i;
    int32_t e;
    char *s;
    int32_t n_list;
    char **list;
    int32_t b;
    double d;
    every_item *sub;
    int64_t i64;
    api_blob blob;
    char *raw;
    int32_t n_items;
    every_item *items;
    int32_t *opt_i;
    char *when;
};
// The end is marked by the null name, not the value: red is 0 as well.
inline constexpr api_enum_entry kColours[] = {{0, "red"}, {1, "green"}, {0, nullptr}};
// sub and items carry the same type code and item table; only the API_TYPE_COUNT entry just before
// items sets the array apart, so keep each count directly ahead of its list.
inline constexpr api_field_info kEveryFields[] = {
    API_FIELD(every_type, i, API_TYPE_INT, nullptr),
    API_FIELD(every_type, e, API_TYPE_ENUM, kColours),
    API_FIELD(every_type, s, API_TYPE_STRING, nullptr),
    API_FIELD(every_type, n_list, API_TYPE_COUNT, nullptr),
    API_FIELD(every_type, list, API_TYPE_STRINGLIST | API_FIELD_OPTIONAL, nullptr),
    API_FIELD(every_type, b, API_TYPE_BOOL, nullptr),
    API_FIELD(every_type, d, API_TYPE_DOUBLE, nullptr),
    API_FIELD(every_type, sub, API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kEveryItemInfo),
    API_FIELD(every_type, i64, API_TYPE_INT64, nullptr),
    API_FIELD(every_type, blob, API_TYPE_HEXBLOB, nullptr),
    API_FIELD(every_type, raw, API_TYPE_RAWJSON | API_FIELD_OPTIONAL, nullptr),
    API_FIELD(every_type, n_items, API_TYPE_COUNT, nullptr),
    API_FIELD(every_type, items, API_TYPE_STRUCT | API_FIELD_OPTIONAL, &kEveryItemInfo),
    API_FIELD(every_type, opt_i, API_TYPE_INT | API_FIELD_OPTIONAL, nullptr),
    API_FIELD(every_type, when, API_TYPE_STRING | API_SUBTYPE_DATETIME | API_FIELD_OPTIONAL,
              nullptr),
};
// The count follows the table, 15 entries now.
inline constexpr api_struct_info kEveryInfo = {
    "Every", nullptr, sizeof(every_type),
    static_cast<int32_t>(sizeof kEveryFields / sizeof kEveryFields[0]), kEveryFields};

} // namespace apiutil_test
