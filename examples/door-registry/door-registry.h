/* Records and actions of the door registry, the example daemon of an
 * access-control device.
 *
 * Every record that crosses the API is described by a read-only descriptor
 * table (door-types.c); the library's codecs walk those tables to read and
 * write every format.  Field names carry no underscore, since the key=value
 * format uses "_" to descend into nested records and array elements
 * (location_floor=2, doors_0_name=...).
 */
#ifndef DOOR_REGISTRY_H
#define DOOR_REGISTRY_H

#include "apiutil.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DOOR_ID_MAX 32
#define DOOR_NAME_MAX 64
#define DOOR_TAG_MAX 32
#define DOOR_TAGS_MAX 8
#define DOOR_FILENAME_MAX 128
#define DOOR_IMAGE_MAX (1024 * 1024)
#define DOOR_COUNT_MAX 256
#define DOOR_WAIT_MAX 300     /* seconds a WaitForChange may wait */
#define DOOR_WAITERS_MAX 1536 /* WaitForChange requests waiting at once */

enum door_lock_mode { DOOR_LOCK_LOCKED = 0, DOOR_LOCK_UNLOCKED = 1, DOOR_LOCK_SCHEDULED = 2 };

typedef struct door_location {
    char *building;
    int32_t floor;
} door_location;

typedef struct door_lock {
    int32_t mode;       /* enum door_lock_mode */
    int32_t relockTime; /* seconds until the lock engages again, 0..3600 */
} door_lock;

typedef struct door_image_info {
    char *filename;
    int32_t size;
    char *sha256; /* lower-case hex digest of the bytes */
} door_image_info;

/* One door as the registry keeps and answers it.  Every text is non-null:
 * an empty one is nb_empty_string. */
typedef struct door {
    char *id; /* XML attribute of the element */
    char *name;
    door_location *location;
    door_lock *lock;
    int32_t sizetags;
    char **tags; /* API_EMPTY_ARRAY when there are none */
    int32_t enabled;
    char *modified;         /* xs:dateTime, UTC */
    door_image_info *image; /* optional: null until an image is uploaded */
} door;

/* ListDoors: every door, or those that carry tag. */
typedef struct door_list_request {
    char *tag; /* optional */
} door_list_request;

typedef struct door_list_response {
    int32_t sizedoors;
    door *doors;
} door_list_response;

typedef struct door_id_request {
    char *id;
} door_id_request;

typedef struct door_get_response {
    struct door *door; /* "struct": also valid C++ beside a member of that name */
} door_get_response;

/* SetDoor creates a door or changes the members given; the others keep
 * their values. */
typedef struct door_set_request {
    char *id;
    char *name;              /* required when the door is new */
    door_location *location; /* optional */
    door_lock *lock;         /* optional */
    int32_t sizetags;
    char **tags;      /* optional; null (tags=null) clears them */
    int32_t *enabled; /* optional */
} door_set_request;

typedef struct door_set_response {
    struct door *door; /* "struct": also valid C++ beside a member of that name */
    int32_t created;
} door_set_response;

typedef struct door_delete_response {
    char *id;
    int32_t generation;
} door_delete_response;

/* UploadDoorImage: normally a multipart/form-data body whose part "image"
 * carries the file; its filename lands in the attribute that follows. */
typedef struct door_upload_request {
    char *id;
    api_blob image;
    char *filename; /* optional attribute */
} door_upload_request;

typedef struct door_upload_response {
    char *id;
    door_image_info *image;
} door_upload_response;

typedef struct door_image_response {
    char *id;
    char *filename;
    api_blob image;
} door_image_response;

/* WaitForChange: answers once the registry's generation passes since (the
 * current generation when absent), or when timeout seconds have passed
 * (default 30, 0 answers at once). */
typedef struct door_wait_request {
    int32_t *since;
    int32_t *timeout;
} door_wait_request;

typedef struct door_wait_response {
    int32_t generation;
    int32_t changed;
    char *door; /* optional: id of the door changed last */
} door_wait_response;

/* GetStatus: a health check, also what tests wait on. */
typedef struct door_status_response {
    int32_t doors;
    int32_t generation;
    int32_t waiting; /* WaitForChange requests waiting right now */
} door_status_response;

extern const api_namespace door_namespace;
extern const api_enum_entry door_lock_modes[];
extern const api_struct_info door_location_info;
extern const api_struct_info door_lock_info;
extern const api_struct_info door_image_info_info;
extern const api_struct_info door_info;
extern const api_struct_info door_list_request_info;
extern const api_struct_info door_list_response_info;
extern const api_struct_info door_get_request_info;
extern const api_struct_info door_get_response_info;
extern const api_struct_info door_set_request_info;
extern const api_struct_info door_set_response_info;
extern const api_struct_info door_delete_request_info;
extern const api_struct_info door_delete_response_info;
extern const api_struct_info door_upload_request_info;
extern const api_struct_info door_upload_response_info;
extern const api_struct_info door_image_request_info;
extern const api_struct_info door_image_response_info;
extern const api_struct_info door_wait_request_info;
extern const api_struct_info door_wait_response_info;
extern const api_struct_info door_status_response_info;

/* The service: namespace "door" and its actions. */
extern const api_action_table door_service;

/* The registry state behind the actions (door-actions.c). */
void door_registry_init(int max_waiters);
/* Answers every waiting WaitForChange and makes new ones answer at once, so
 * that the servers can finish their requests and stop. */
void door_registry_close(void);
void door_registry_free(void);

/* One state datagram ("READY=1", "STATUS=...") to the service manager named
 * in NOTIFY_SOCKET, if any (door-main.c). */
gboolean door_notify(const char *state);

#ifdef __cplusplus
}
#endif

#endif
