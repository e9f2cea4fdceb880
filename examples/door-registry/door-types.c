/* Descriptor tables of the door registry's records, written by hand.  Read
 * only, shared by every thread; the field order is the order in which every
 * format writes and matches the members.  API_FIELD refuses at compile time a
 * member whose size or type does not fit its type code; API_RECORD counts the
 * rows.  The fields a request (or an answer to a client) must bring are
 * API_FIELD_REQUIRED: a record without one is refused with "<name> missing.",
 * and the descriptions list them as required. */
#include "door-registry.h"

#include <stddef.h>

/* Links the C structs of door-registry.h to the records clients send and receive. Small tables for
   location, lock and image info are referenced by the door table, which the list, get and set
   answers reference in turn, so a change to a nested table shows in every answer that carries a
   door. Request and answer records name this namespace, while the nested ones pass NULL. Each
   field array stands before its record, because API_RECORD needs the complete array to count its
   rows. Nothing here is written at run time, so threads need no lock to read it. */
const api_namespace door_namespace = {
    "door",
    "http://www.example.com/door-registry/1.0",
    "1.0",
};

/* The closing row is told by its NULL name, not by its value: 0 is also DOOR_LOCK_LOCKED. A new
   mode goes above that row. */
const api_enum_entry door_lock_modes[] = {
    {DOOR_LOCK_LOCKED, "Locked"},
    {DOOR_LOCK_UNLOCKED, "Unlocked"},
    {DOOR_LOCK_SCHEDULED, "Scheduled"},
    {0, NULL},
};

/* A location given without its building keeps an empty one. */
static const api_field_info door_location_fields[] = {
    API_FIELD(door_location, building, API_TYPE_STRING | API_MAXLENGTH(DOOR_NAME_MAX), NULL),
    API_FIELD(door_location, floor, API_TYPE_INT | API_FIELD_REQUIRED, NULL),
};
/* With floor required and building not, a SetDoor giving only location_floor=2 passes this table,
   while one giving only location_building is refused with "floor missing." */
const api_struct_info door_location_info =
    API_RECORD("DoorLocation", NULL, door_location, door_location_fields);

/* Both members are required, so a lock is replaced as a whole: a SetDoor that wants to change only
   the mode must send relockTime as well. The range 0..3600 noted in the header is not part of
   these rows. */
static const api_field_info door_lock_fields[] = {
    API_FIELD(door_lock, mode, API_TYPE_ENUM | API_FIELD_REQUIRED, door_lock_modes),
    API_FIELD(door_lock, relockTime, API_TYPE_INT | API_FIELD_REQUIRED, NULL),
};
const api_struct_info door_lock_info = API_RECORD("DoorLock", NULL, door_lock, door_lock_fields);

/* The rows are required only once the record itself is present. A door without an image is
   expressed one level up, by the null pointer in its optional image member. */
static const api_field_info door_image_info_fields[] = {
    API_FIELD(door_image_info, filename, API_TYPE_STRING | API_FIELD_REQUIRED, NULL),
    API_FIELD(door_image_info, size, API_TYPE_INT | API_FIELD_REQUIRED, NULL),
    API_FIELD(door_image_info, sha256, API_TYPE_STRING | API_FIELD_REQUIRED, NULL),
};
const api_struct_info door_image_info_info =
    API_RECORD("DoorImage", NULL, door_image_info, door_image_info_fields);

/* The nested records carry no namespace: in plain XML a namespace would
 * qualify the string-list items with a prefix no element declares. */
static const api_field_info door_fields[] = {
    API_FIELD(door, id, API_TYPE_STRING | API_FIELD_ATTRIBUTE | API_FIELD_REQUIRED, NULL),
    API_FIELD(door, name, API_TYPE_STRING | API_FIELD_REQUIRED, NULL),
    API_FIELD(door, location, API_TYPE_STRUCT | API_FIELD_REQUIRED, &door_location_info),
    API_FIELD(door, lock, API_TYPE_STRUCT | API_FIELD_REQUIRED, &door_lock_info),
    API_FIELD(door, sizetags, API_TYPE_COUNT, NULL),
    API_FIELD(door, tags, API_TYPE_STRINGLIST | API_FIELD_OPTIONAL, NULL),
    API_FIELD(door, enabled, API_TYPE_BOOL | API_FIELD_REQUIRED, NULL),
    API_FIELD(door, modified, API_TYPE_STRING | API_SUBTYPE_DATETIME | API_FIELD_REQUIRED, NULL),
    API_FIELD(door, image, API_TYPE_STRUCT | API_FIELD_OPTIONAL, &door_image_info_info),
};
/* A member added to the door struct stays out of every format until it also gets a row in the
   table above. */
const api_struct_info door_info = API_RECORD("Door", NULL, door, door_fields);

/* Carries the same DOOR_TAG_MAX limit as the tags of SetDoor; the two should change together, so
   that a tag that can be set can also be asked for. */
static const api_field_info door_list_request_fields[] = {
    API_FIELD(door_list_request, tag,
              API_TYPE_STRING | API_FIELD_OPTIONAL | API_MAXLENGTH(DOOR_TAG_MAX), NULL),
};
const api_struct_info door_list_request_info =
    API_RECORD("ListDoors", &door_namespace, door_list_request, door_list_request_fields);

/* The doors member has the same C type and type code as the single door of GetDoorResponse; the
   count row before it is what marks an array. It is optional, so a list with no doors is still a
   valid answer. */
static const api_field_info door_list_response_fields[] = {
    API_FIELD(door_list_response, sizedoors, API_TYPE_COUNT, NULL),
    API_FIELD(door_list_response, doors, API_TYPE_STRUCT | API_FIELD_OPTIONAL, &door_info),
};
const api_struct_info door_list_response_info =
    API_RECORD("ListDoorsResponse", &door_namespace, door_list_response, door_list_response_fields);

/* One table serves GetDoor, DeleteDoor and GetDoorImage, so a row added here changes all three
   requests. */
static const api_field_info door_id_request_fields[] = {
    API_FIELD(door_id_request, id,
              API_TYPE_STRING | API_MAXLENGTH(DOOR_ID_MAX) | API_FIELD_REQUIRED, NULL),
};
const api_struct_info door_get_request_info =
    API_RECORD("GetDoor", &door_namespace, door_id_request, door_id_request_fields);
const api_struct_info door_delete_request_info =
    API_RECORD("DeleteDoor", &door_namespace, door_id_request, door_id_request_fields);
const api_struct_info door_image_request_info =
    API_RECORD("GetDoorImage", &door_namespace, door_id_request, door_id_request_fields);

/* The door is required, so this record cannot express "no such door"; that outcome needs a
   different answer. */
static const api_field_info door_get_response_fields[] = {
    API_FIELD(door_get_response, door, API_TYPE_STRUCT | API_FIELD_REQUIRED, &door_info),
};
const api_struct_info door_get_response_info =
    API_RECORD("GetDoorResponse", &door_namespace, door_get_response, door_get_response_fields);

/* Absent members arrive as null pointers, which is how "keep the old value" is told from a new
   one. That is why enabled is a pointer here but a plain int32_t in door: enabled=false gives a
   pointer to 0, leaving it out gives NULL. The name is optional in this table although a new door
   needs one, since a row cannot depend on whether the id exists. */
static const api_field_info door_set_request_fields[] = {
    API_FIELD(door_set_request, id,
              API_TYPE_STRING | API_MAXLENGTH(DOOR_ID_MAX) | API_FIELD_REQUIRED, NULL),
    API_FIELD(door_set_request, name,
              API_TYPE_STRING | API_FIELD_OPTIONAL | API_MAXLENGTH(DOOR_NAME_MAX), NULL),
    API_FIELD(door_set_request, location, API_TYPE_STRUCT | API_FIELD_OPTIONAL,
              &door_location_info),
    API_FIELD(door_set_request, lock, API_TYPE_STRUCT | API_FIELD_OPTIONAL, &door_lock_info),
    API_FIELD(door_set_request, sizetags, API_TYPE_COUNT, NULL),
    API_FIELD(door_set_request, tags,
              API_TYPE_STRINGLIST | API_FIELD_OPTIONAL | API_MAXLENGTH(DOOR_TAG_MAX), NULL),
    API_FIELD(door_set_request, enabled, API_TYPE_BOOL | API_FIELD_OPTIONAL, NULL),
};
const api_struct_info door_set_request_info =
    API_RECORD("SetDoor", &door_namespace, door_set_request, door_set_request_fields);

/* A door and a flag: the CSV writer shows the door alone under a title line. */
static const api_field_info door_set_response_fields[] = {
    API_FIELD(door_set_response, door, API_TYPE_STRUCT | API_FIELD_REQUIRED, &door_info),
    API_FIELD(door_set_response, created, API_TYPE_BOOL | API_FIELD_REQUIRED, NULL),
};
const api_struct_info door_set_response_info =
    API_RECORD("SetDoorResponse", &door_namespace, door_set_response, door_set_response_fields);

/* The generation can serve as since in a following WaitForChange, which then waits for changes
   after this deletion. */
static const api_field_info door_delete_response_fields[] = {
    API_FIELD(door_delete_response, id, API_TYPE_STRING | API_FIELD_REQUIRED, NULL),
    API_FIELD(door_delete_response, generation, API_TYPE_INT | API_FIELD_REQUIRED, NULL),
};
const api_struct_info door_delete_response_info = API_RECORD(
    "DeleteDoorResponse", &door_namespace, door_delete_response, door_delete_response_fields);

/* The attribute named filename right after the blob receives the file name
 * of a multipart upload. */
static const api_field_info door_upload_request_fields[] = {
    API_FIELD(door_upload_request, id,
              API_TYPE_STRING | API_MAXLENGTH(DOOR_ID_MAX) | API_FIELD_REQUIRED, NULL),
    API_FIELD(door_upload_request, image, API_TYPE_HEXBLOB | API_FIELD_REQUIRED, NULL),
    API_FIELD(door_upload_request, filename,
              API_TYPE_STRING | API_FIELD_ATTRIBUTE | API_FIELD_OPTIONAL, NULL),
};
const api_struct_info door_upload_request_info =
    API_RECORD("UploadDoorImage", &door_namespace, door_upload_request, door_upload_request_fields);

/* Returns the description of the stored image, not its bytes, in the same record that door.image
   uses. */
static const api_field_info door_upload_response_fields[] = {
    API_FIELD(door_upload_response, id, API_TYPE_STRING | API_FIELD_REQUIRED, NULL),
    API_FIELD(door_upload_response, image, API_TYPE_STRUCT | API_FIELD_REQUIRED,
              &door_image_info_info),
};
const api_struct_info door_upload_response_info = API_RECORD(
    "UploadDoorImageResponse", &door_namespace, door_upload_response, door_upload_response_fields);

/* Unlike in the upload request, filename is an ordinary required member here and stands before the
   blob. */
static const api_field_info door_image_response_fields[] = {
    API_FIELD(door_image_response, id, API_TYPE_STRING | API_FIELD_REQUIRED, NULL),
    API_FIELD(door_image_response, filename, API_TYPE_STRING | API_FIELD_REQUIRED, NULL),
    API_FIELD(door_image_response, image, API_TYPE_HEXBLOB | API_FIELD_REQUIRED, NULL),
};
const api_struct_info door_image_response_info = API_RECORD(
    "GetDoorImageResponse", &door_namespace, door_image_response, door_image_response_fields);

/* Both are pointers so that 0 differs from absent: timeout=0 answers at once, while no timeout
   means 30 seconds. */
static const api_field_info door_wait_request_fields[] = {
    API_FIELD(door_wait_request, since, API_TYPE_INT | API_FIELD_OPTIONAL, NULL),
    API_FIELD(door_wait_request, timeout, API_TYPE_INT | API_FIELD_OPTIONAL, NULL),
};
const api_struct_info door_wait_request_info =
    API_RECORD("WaitForChange", &door_namespace, door_wait_request, door_wait_request_fields);

/* Only the door changed last is named. If since was 5 and generation comes back as 8, earlier
   changes may concern other doors, so a client that needs them all has to list again. */
static const api_field_info door_wait_response_fields[] = {
    API_FIELD(door_wait_response, generation, API_TYPE_INT | API_FIELD_REQUIRED, NULL),
    API_FIELD(door_wait_response, changed, API_TYPE_BOOL | API_FIELD_REQUIRED, NULL),
    API_FIELD(door_wait_response, door, API_TYPE_STRING | API_FIELD_OPTIONAL, NULL),
};
const api_struct_info door_wait_response_info = API_RECORD(
    "WaitForChangeResponse", &door_namespace, door_wait_response, door_wait_response_fields);

/* All three are required, so a count of zero is still a valid value to report. */
static const api_field_info door_status_response_fields[] = {
    API_FIELD(door_status_response, doors, API_TYPE_INT | API_FIELD_REQUIRED, NULL),
    API_FIELD(door_status_response, generation, API_TYPE_INT | API_FIELD_REQUIRED, NULL),
    API_FIELD(door_status_response, waiting, API_TYPE_INT | API_FIELD_REQUIRED, NULL),
};
const api_struct_info door_status_response_info = API_RECORD(
    "GetStatusResponse", &door_namespace, door_status_response, door_status_response_fields);
