// Decoding and encoding the canonical benchmark record (one struct Door, and
// a batch of 1000) with this library and, in the same program, with
// RapidJSON (in-situ SAX reader; PrettyWriter), simdjson (On-Demand) and
// json-glib (JsonParser walked into the struct; JsonGenerator, pretty), and
// a plain memcpy of the same bytes as the limit.  Every decoder fills the
// same struct Door; texts are copied out of the parser's buffer (into the
// request's pool for this library, into an arena for the others), except
// RapidJSON in-situ, whose texts stay in its buffer like ours would.  Every
// figure counts the bytes of the canonical text, so MB/s compare work done.
#include "apiutil.h"
#include "door.h"

#include <benchmark/benchmark.h>
#include <json-glib/json-glib.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <simdjson.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// ---- descriptors of struct Door for this library -------------------------

constexpr api_field_info kLockFields[] = {
    {"code", offsetof(Lock, code), API_TYPE_INT, nullptr},
    {"model", offsetof(Lock, model), API_TYPE_STRING, nullptr},
};
// The 2 must equal the number of entries in kLockFields. It is written by hand here, as in the
// other three descriptors, so adding a field means raising it as well. Nested descriptors come
// before the tables that take their address.
constexpr api_struct_info kLockInfo = {"Lock", nullptr, sizeof(Lock), 2, kLockFields};

constexpr api_field_info kEventFields[] = {
    {"kind", offsetof(Event, kind), API_TYPE_INT, nullptr},
    {"text", offsetof(Event, text), API_TYPE_STRING, nullptr},
};
constexpr api_struct_info kEventInfo = {"Event", nullptr, sizeof(Event), 2, kEventFields};

// lock and events share the type code API_TYPE_STRUCT although one is a single record and the
// other an array. What differs in the table is the API_TYPE_COUNT entry directly in front of
// events, as in front of tags, so keep each count next to its array. The counts have no member of
// their own in what the RapidJSON and json-glib encoders below write.
constexpr api_field_info kDoorFields[] = {
    {"id", offsetof(Door, id), API_TYPE_INT, nullptr},
    {"name", offsetof(Door, name), API_TYPE_STRING, nullptr},
    {"enabled", offsetof(Door, enabled), API_TYPE_BOOL, nullptr},
    {"level", offsetof(Door, level), API_TYPE_DOUBLE, nullptr},
    {"serial", offsetof(Door, serial), API_TYPE_INT64, nullptr},
    {"lock", offsetof(Door, lock), API_TYPE_STRUCT, &kLockInfo},
    {"n_tags", offsetof(Door, n_tags), API_TYPE_COUNT, nullptr},
    {"tags", offsetof(Door, tags), API_TYPE_STRINGLIST, nullptr},
    {"n_events", offsetof(Door, n_events), API_TYPE_COUNT, nullptr},
    {"events", offsetof(Door, events), API_TYPE_STRUCT, &kEventInfo},
};
// Ten entries, with the two count fields included.
constexpr api_struct_info kDoorInfo = {"Door", nullptr, sizeof(Door), 10, kDoorFields};

constexpr api_field_info kDoorsFields[] = {
    {"n_doors", offsetof(Doors, n_doors), API_TYPE_COUNT, nullptr},
    {"doors", offsetof(Doors, doors), API_TYPE_STRUCT, &kDoorInfo},
};
constexpr api_struct_info kDoorsInfo = {"Doors", nullptr, sizeof(Doors), 2, kDoorsFields};

// Binary mode keeps the bytes as they are on disk, so the size used for MB/s is the true file
// size. A file that can't be opened gives an empty string and no error here; for doors.json the
// source_records constructor then aborts, since it wants 1000 records.
std::string read_file(const char *name)
{
    std::ifstream in(std::string(APIUTIL_BENCH_DATA) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

const std::string &door_text()
{
    // Read once, on the first call, and then shared by reference. main reaches this through
    // check_decoders and sources before a benchmark starts, so file reading stays out of the timed
    // loops.
    static const std::string t = read_file("door.json");
    return t;
}
const std::string &doors_text()
{
    static const std::string t = read_file("doors.json");
    return t;
}

// ---- memory for the other decoders ----------------------------------------

// A bump allocator reset before each decode: the cheapest home there is for
// the texts and arrays the other libraries produce.
class arena
{
  public:
    // The buffer gets its full size here and never grows, so pointers handed out by alloc stay
    // valid until reset or destruction. Growing it would move records that already point at each
    // other.
    explicit arena(size_t size) : buf_(size) {}
    void reset() { used_ = 0; }
    void *alloc(size_t n)
    {
        // Rounds the offset up to a multiple of 8, enough for the pointers, doubles and 64-bit
        // integers stored here. With used_ at 13 and n at 24, at becomes 16 and used_ becomes 40.
        size_t at = (used_ + 7) & ~size_t{7};
        // Running out ends the program rather than returning null, so callers don't check the
        // result. Whoever enlarges the test data may have to enlarge the arenas too.
        if (at + n > buf_.size()) abort();
        used_ = at + n;
        return buf_.data() + at;
    }
    // Copies a text that need not be terminated and adds the NUL, since the records hold plain C
    // strings that same_door and the encoders read up to the NUL.
    const char *text(std::string_view s)
    {
        auto *p = static_cast<char *>(alloc(s.size() + 1));
        memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
        return p;
    }
    template <typename T> T *copy(const std::vector<T> &v)
    {
        // An empty list becomes a null pointer and uses no arena space; the count beside it is 0,
        // so readers never follow the pointer.
        if (v.empty()) return nullptr;
        auto *p = static_cast<T *>(alloc(sizeof(T) * v.size()));
        // A bytewise, shallow copy: texts and nested arrays that the elements point to are not
        // duplicated and must live as long as the copy.
        memcpy(static_cast<void *>(p), v.data(), sizeof(T) * v.size());
        return p;
    }

  private:
    std::vector<char> buf_;
    size_t used_ = 0;
};

// ---- this library ----------------------------------------------------------

template <bool Batch> void decode_apiutil(benchmark::State &state)
{
    const std::string &src = Batch ? doors_text() : door_text();
    // One byte more than the text, for the NUL that std::string keeps after its last character.
    // The copy has to be renewed on every pass because decoding changes the buffer.
    std::vector<char> text(src.size() + 1);
    for (auto _ : state) {
        memcpy(text.data(), src.data(), src.size() + 1); // decoding is in place
        // Request setup and release both sit inside the loop, so the cost of the memory a request
        // uses is part of the measured time. The record must not be read after apireq_done, as its
        // texts live in the request's pool.
        apireq req;
        apireq_init(&req);
        if constexpr (Batch) {
            Doors rec{};
            JSON_decode_struct(&req, text.data(), &rec, &kDoorsInfo);
            benchmark::DoNotOptimize(rec.n_doors);
        } else {
            Door rec{};
            JSON_decode_struct(&req, text.data(), &rec, &kDoorInfo);
            benchmark::DoNotOptimize(rec.id);
        }
        if (req.api_error != API_ERR_NONE) state.SkipWithError("decode failed");
        apireq_done(&req);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// The records every encoder writes: decoded once and kept for the run.
struct source_records {
    // Stays open for the life of the object, because the decoded records point into memory that
    // belongs to it. There is no matching apireq_done.
    apireq req;
    Door door{};
    Doors doors{};
    std::vector<char> door_buf, doors_buf;
    source_records()
    {
        apireq_init(&req);
        door_buf.assign(door_text().begin(), door_text().end());
        door_buf.push_back('\0');
        doors_buf.assign(doors_text().begin(), doors_text().end());
        doors_buf.push_back('\0');
        JSON_decode_struct(&req, door_buf.data(), &door, &kDoorInfo);
        JSON_decode_struct(&req, doors_buf.data(), &doors, &kDoorsInfo);
        // Everything later builds on these records, so a bad decode stops the program at once. The
        // 1000 is also the bound that check_decoders uses when it indexes the batch.
        if (req.api_error != API_ERR_NONE || doors.n_doors != 1000) abort();
    }
};

source_records &sources()
{
    // Built on the first call and kept until the program ends. The encoders fetch it before their
    // loop, so decoding the source is not counted as encoding time.
    static source_records s;
    return s;
}

template <bool Batch> void encode_apiutil(benchmark::State &state)
{
    const source_records &s = sources();
    // The size of the canonical text, not of the output produced. An encoder that spaces its
    // output differently is thus still measured against the same amount of work.
    size_t bytes = (Batch ? doors_text() : door_text()).size();
    for (auto _ : state) {
        apireq req;
        apireq_init(&req);
        if constexpr (Batch)
            JSON_encode(&req, &s.doors, &kDoorsInfo, 0, "");
        else
            JSON_encode(&req, &s.door, &kDoorInfo, 0, "");
        benchmark::DoNotOptimize(req.resp_end);
        apireq_done(&req);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// ---- RapidJSON ---------------------------------------------------------------

// SAX handler filling Door records from an in-situ parse; texts stay in the
// parsed buffer, arrays go to the arena.
class door_handler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, door_handler>
{
  public:
    // The handler is a small state machine: ctx_ says which container the parser is in, key_ is
    // the last member name seen, and cur_ collects the door being read. Callbacks return true
    // because false would make RapidJSON stop the parse.
    door_handler(arena &a, bool batch) : arena_(a), batch_(batch) {}
    Doors doors{};
    Door door{};

    bool Null()
    {
        if (ctx_ == c_door && key_ == "lock") cur_.lock = nullptr;
        return true;
    }
    bool Bool(bool b)
    {
        if (ctx_ == c_door && key_ == "enabled") cur_.enabled = b;
        return true;
    }
    bool Int(int i) { return Int64(i); }
    bool Uint(unsigned u) { return Int64(u); }
    bool Uint64(uint64_t u) { return Int64(static_cast<int64_t>(u)); }
    // The reader picks the callback by the value: 7 arrives as Uint, -7 as Int, larger numbers as
    // Uint64 or Int64. The other integer callbacks forward here so that the choice of field is
    // made once.
    bool Int64(int64_t v)
    {
        switch (ctx_) {
        case c_door:
            if (key_ == "id")
                cur_.id = static_cast<int>(v);
            else if (key_ == "serial")
                cur_.serial = v;
            else if (key_ == "level")
                cur_.level = static_cast<double>(v);
            break;
        case c_lock:
            // No key check is needed, since code is the sole number in a lock, as kind is in an
            // event. A second numeric member in either struct would need one. lock_ is set,
            // because StartObject assigns it before entering c_lock.
            lock_->code = static_cast<int>(v);
            break;
        case c_event:
            event_.kind = static_cast<int>(v);
            break;
        default:
            break;
        }
        return true;
    }
    bool Double(double d)
    {
        if (ctx_ == c_door && key_ == "level") cur_.level = d;
        return true;
    }
    bool String(const char *s, rapidjson::SizeType, bool)
    {
        switch (ctx_) {
        case c_door:
            // Stores the pointer without copying. In-situ parsing unescapes and terminates the
            // text inside the input buffer, so the record is valid only while that buffer is left
            // alone.
            if (key_ == "name") cur_.name = s;
            break;
        case c_lock:
            lock_->model = s;
            break;
        case c_tags:
            tags_.push_back(const_cast<char *>(s));
            break;
        case c_event:
            event_.text = s;
            break;
        default:
            break;
        }
        return true;
    }
    bool Key(const char *s, rapidjson::SizeType len, bool)
    {
        // The view points into the input buffer, where in-situ parsing leaves the key, so it still
        // holds when the value's callback comes.
        key_ = std::string_view(s, len);
        return true;
    }
    bool StartObject()
    {
        switch (ctx_) {
        case c_top:
            // The outermost object is either the door itself or the wrapper around the list, and
            // only batch_ tells which.
            ctx_ = batch_ ? c_wrapper : c_door;
            cur_ = Door{};
            break;
        case c_doors:
            ctx_ = c_door;
            cur_ = Door{};
            break;
        case c_door:
            // Any object directly inside a door is taken to be its lock. It lives in the arena,
            // not in the handler, because cur_ is copied by value later and the copy keeps this
            // pointer.
            lock_ = static_cast<Lock *>(arena_.alloc(sizeof(Lock)));
            *lock_ = Lock{};
            cur_.lock = lock_;
            ctx_ = c_lock;
            break;
        case c_events:
            event_ = Event{};
            ctx_ = c_event;
            break;
        default:
            break;
        }
        return true;
    }
    bool EndObject(rapidjson::SizeType)
    {
        switch (ctx_) {
        case c_lock:
            ctx_ = c_door;
            break;
        case c_event:
            events_.push_back(event_);
            ctx_ = c_events;
            break;
        case c_door:
            if (batch_) {
                // The door is complete, and the copy takes along its pointers to the lock, tags
                // and events in the arena. cur_ can then be reset for the next door.
                batch_doors_.push_back(cur_);
                ctx_ = c_doors;
            } else {
                door = cur_;
                ctx_ = c_top;
            }
            break;
        default:
            ctx_ = c_top;
            break;
        }
        return true;
    }
    bool StartArray()
    {
        // An array in the wrapper is taken as the list of doors whatever its key. Inside a door,
        // key_ decides between tags and events. The collecting vector is cleared here because it
        // still holds the previous door's elements.
        if (ctx_ == c_wrapper) {
            ctx_ = c_doors;
            batch_doors_.clear();
        } else if (key_ == "tags") {
            ctx_ = c_tags;
            tags_.clear();
        } else if (key_ == "events") {
            ctx_ = c_events;
            events_.clear();
        }
        return true;
    }
    bool EndArray(rapidjson::SizeType)
    {
        switch (ctx_) {
        case c_tags:
            cur_.n_tags = static_cast<int>(tags_.size());
            // The vector is reused by the next door, so its contents must move to the arena before
            // the door is stored. The same goes for events.
            cur_.tags = arena_.copy(tags_);
            ctx_ = c_door;
            break;
        case c_events:
            cur_.n_events = static_cast<int>(events_.size());
            cur_.events = arena_.copy(events_);
            ctx_ = c_door;
            break;
        case c_doors:
            doors.n_doors = static_cast<int>(batch_doors_.size());
            doors.doors = arena_.copy(batch_doors_);
            ctx_ = c_wrapper;
            break;
        default:
            break;
        }
        return true;
    }

  private:
    // For a batch the path is c_top, c_wrapper, c_doors, then c_door for each record, with side
    // trips to c_lock, c_tags and c_events (and from there c_event) that return to c_door. A
    // single record goes from c_top straight to c_door and back.
    enum context { c_top, c_wrapper, c_doors, c_door, c_lock, c_tags, c_events, c_event };
    arena &arena_;
    bool batch_;
    context ctx_ = c_top;
    std::string_view key_;
    Door cur_{};
    Lock *lock_ = nullptr;
    Event event_{};
    std::vector<char *> tags_;
    std::vector<Event> events_;
    std::vector<Door> batch_doors_;
};

template <bool Batch> void decode_rapidjson(benchmark::State &state)
{
    const std::string &src = Batch ? doors_text() : door_text();
    std::vector<char> text(src.size() + 1);
    // 16 MiB for the batch, 64 KiB for one record. Here it holds only locks and arrays, as the
    // texts remain in the text buffer.
    arena a(Batch ? 16u << 20 : 64u << 10);
    for (auto _ : state) {
        memcpy(text.data(), src.data(), src.size() + 1); // in-situ parsing
        a.reset();
        // Handler and reader are new on each pass, so no context or half-filled record carries
        // over. The handler's vectors therefore allocate afresh each time, within the measured
        // time.
        door_handler h(a, Batch);
        rapidjson::Reader reader;
        rapidjson::InsituStringStream in(text.data());
        if (reader.Parse<rapidjson::kParseInsituFlag>(in, h).IsError())
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(h.door.id);
        benchmark::DoNotOptimize(h.doors.n_doors);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// Writes one record as an object, inside an array or as the root. Texts are passed without a
// length, so the writer takes them up to the NUL. The counts n_tags and n_events only steer the
// loops; with a count of 0 an empty array is written.
template <typename W> void rapidjson_door(W &w, const Door &d)
{
    w.StartObject();
    w.Key("id");
    w.Int(d.id);
    w.Key("name");
    w.String(d.name);
    w.Key("enabled");
    w.Bool(d.enabled != 0);
    w.Key("level");
    w.Double(d.level);
    w.Key("serial");
    w.Int64(d.serial);
    w.Key("lock");
    if (d.lock) {
        w.StartObject();
        w.Key("code");
        w.Int(d.lock->code);
        w.Key("model");
        w.String(d.lock->model);
        w.EndObject();
    } else {
        w.Null();
    }
    w.Key("tags");
    w.StartArray();
    for (int k = 0; k < d.n_tags; k++)
        w.String(d.tags[k]);
    w.EndArray();
    w.Key("events");
    w.StartArray();
    for (int k = 0; k < d.n_events; k++) {
        w.StartObject();
        w.Key("kind");
        w.Int(d.events[k].kind);
        w.Key("text");
        w.String(d.events[k].text);
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
}

template <bool Batch> void encode_rapidjson(benchmark::State &state)
{
    const source_records &s = sources();
    size_t bytes = (Batch ? doors_text() : door_text()).size();
    rapidjson::StringBuffer sb;
    for (auto _ : state) {
        // Clear empties the buffer but keeps its memory, so later passes don't pay for growing it.
        // The writer is made anew because it tracks nesting and has finished its root value after
        // one document.
        sb.Clear();
        rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
        w.SetIndent(' ', 2);
        if constexpr (Batch) {
            w.StartObject();
            w.Key("doors");
            w.StartArray();
            for (int k = 0; k < s.doors.n_doors; k++)
                rapidjson_door(w, s.doors.doors[k]);
            w.EndArray();
            w.EndObject();
        } else {
            rapidjson_door(w, s.door);
        }
        benchmark::DoNotOptimize(sb.GetString());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// ---- simdjson ---------------------------------------------------------------

template <typename V> bool simdjson_door(V &&value, Door *d, arena &a)
{
    simdjson::ondemand::object o;
    if (value.get_object().get(o)) return false;
    int64_t i64;
    std::string_view sv;
    bool b;
    // On-Demand parses as it is asked. The lookup by [] searches on from the current position and
    // wraps round when needed, so member order does not matter for the result, but members stored
    // in the order of these lookups are found with the least scanning.
    if (o["id"].get_int64().get(i64)) return false;
    d->id = static_cast<int>(i64);
    if (o["name"].get_string().get(sv)) return false;
    // The view points into the parser's own string storage, which the next document overwrites,
    // and the record needs a NUL at the end. Hence the copy.
    d->name = a.text(sv);
    if (o["enabled"].get_bool().get(b)) return false;
    d->enabled = b;
    if (o["level"].get_double().get(d->level)) return false;
    if (o["serial"].get_int64().get(i64)) return false;
    d->serial = i64;
    auto lock = o["lock"];
    bool null = false;
    // Null has to be told apart first, because get_object on a null is an error and would reject a
    // valid door without a lock.
    if (lock.is_null().get(null)) return false;
    if (null) {
        d->lock = nullptr;
    } else {
        simdjson::ondemand::object lo;
        if (lock.get_object().get(lo)) return false;
        auto *l = static_cast<Lock *>(a.alloc(sizeof(Lock)));
        if (lo["code"].get_int64().get(i64)) return false;
        l->code = static_cast<int>(i64);
        if (lo["model"].get_string().get(sv)) return false;
        l->model = a.text(sv);
        d->lock = l;
    }
    // Kept between calls so that their memory is reused from door to door. They must be cleared at
    // the start, not the end, since an early return can leave elements behind.
    static thread_local std::vector<char *> tags;
    static thread_local std::vector<Event> events;
    tags.clear();
    events.clear();
    simdjson::ondemand::array arr;
    if (o["tags"].get_array().get(arr)) return false;
    for (auto t : arr) {
        if (t.get_string().get(sv)) return false;
        tags.push_back(const_cast<char *>(a.text(sv)));
    }
    d->n_tags = static_cast<int>(tags.size());
    d->tags = a.copy(tags);
    if (o["events"].get_array().get(arr)) return false;
    for (auto e : arr) {
        simdjson::ondemand::object eo;
        if (e.get_object().get(eo)) return false;
        Event ev{};
        if (eo["kind"].get_int64().get(i64)) return false;
        ev.kind = static_cast<int>(i64);
        if (eo["text"].get_string().get(sv)) return false;
        ev.text = a.text(sv);
        events.push_back(ev);
    }
    d->n_events = static_cast<int>(events.size());
    d->events = a.copy(events);
    return true;
}

template <bool Batch>
bool simdjson_decode(simdjson::ondemand::parser &parser, const simdjson::padded_string &json,
                     arena &a, Door *door, Doors *doors)
{
    simdjson::ondemand::document doc;
    // Success here doesn't mean the whole text is valid: On-Demand reports many errors only when a
    // value is read, which is why each later get is checked too.
    if (parser.iterate(json).get(doc)) return false;
    if constexpr (!Batch) {
        (void)doors;
        return simdjson_door(doc, door, a);
    } else {
        (void)door;
        simdjson::ondemand::array arr;
        if (doc["doors"].get_array().get(arr)) return false;
        std::vector<Door> all;
        // Only a hint that avoids regrowing for the usual batch; a longer list still works.
        all.reserve(1000);
        for (auto d : arr) {
            Door rec{};
            if (!simdjson_door(d, &rec, a)) return false;
            all.push_back(rec);
        }
        // Set only after every door was read, so a failure leaves the caller's zeroed Doors as it
        // was.
        doors->n_doors = static_cast<int>(all.size());
        doors->doors = a.copy(all);
        return true;
    }
}

template <bool Batch> void decode_simdjson(benchmark::State &state)
{
    const std::string &src = Batch ? doors_text() : door_text();
    // The text is copied into the padded buffer on every pass, as the other
    // decoders copy it into their writable one: each side pays for bringing
    // the received bytes to where it can parse them.
    simdjson::padded_string json(src.size());
    // Reused by all passes, so its internal buffers are allocated once rather than on each parse.
    simdjson::ondemand::parser parser;
    arena a(Batch ? 16u << 20 : 64u << 10);
    for (auto _ : state) {
        memcpy(json.data(), src.data(), src.size());
        a.reset();
        Door door{};
        Doors doors{};
        if (!simdjson_decode<Batch>(parser, json, a, &door, &doors))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(door.id);
        benchmark::DoNotOptimize(doors.n_doors);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// ---- json-glib ---------------------------------------------------------------

void jsonglib_door(JsonObject *o, Door *d, arena &a)
{
    d->id = static_cast<int>(json_object_get_int_member(o, "id"));
    // The string belongs to the parser's tree, which goes away with the next load, so the record
    // needs its own copy.
    d->name = a.text(json_object_get_string_member(o, "name"));
    d->enabled = json_object_get_boolean_member(o, "enabled");
    d->level = json_object_get_double_member(o, "level");
    d->serial = json_object_get_int_member(o, "serial");
    JsonNode *lock = json_object_get_member(o, "lock");
    // A missing member gives a null node, and a JSON null gives a node that holds no object. Both
    // end as a door without a lock.
    if (lock && JSON_NODE_HOLDS_OBJECT(lock)) {
        JsonObject *lo = json_node_get_object(lock);
        auto *l = static_cast<Lock *>(a.alloc(sizeof(Lock)));
        l->code = static_cast<int>(json_object_get_int_member(lo, "code"));
        l->model = a.text(json_object_get_string_member(lo, "model"));
        d->lock = l;
    } else {
        d->lock = nullptr;
    }
    JsonArray *tags = json_object_get_array_member(o, "tags");
    d->n_tags = static_cast<int>(json_array_get_length(tags));
    // With no tags this still returns a non-null pointer, unlike arena::copy, which gives null.
    // Code that reads the records must go by the count and not test the pointer.
    d->tags = static_cast<char **>(a.alloc(sizeof(char *) * static_cast<size_t>(d->n_tags)));
    for (int k = 0; k < d->n_tags; k++)
        d->tags[k] = const_cast<char *>(a.text(json_array_get_string_element(tags, k)));
    JsonArray *events = json_object_get_array_member(o, "events");
    d->n_events = static_cast<int>(json_array_get_length(events));
    d->events = static_cast<Event *>(a.alloc(sizeof(Event) * static_cast<size_t>(d->n_events)));
    for (int k = 0; k < d->n_events; k++) {
        JsonObject *eo = json_array_get_object_element(events, k);
        d->events[k].kind = static_cast<int>(json_object_get_int_member(eo, "kind"));
        d->events[k].text = a.text(json_object_get_string_member(eo, "text"));
    }
}

template <bool Batch>
bool jsonglib_decode(JsonParser *parser, const std::string &src, arena &a, Door *door, Doors *doors)
{
    // Builds the complete tree from the text before the first field is read. The input is not
    // modified, so this decoder needs no writable copy of it.
    if (!json_parser_load_from_data(parser, src.data(), static_cast<gssize>(src.size()), nullptr))
        return false;
    // The root still belongs to the parser and must not be released here; it lasts until the next
    // load.
    JsonObject *root = json_node_get_object(json_parser_get_root(parser));
    if constexpr (!Batch) {
        (void)doors;
        jsonglib_door(root, door, a);
    } else {
        (void)door;
        JsonArray *arr = json_object_get_array_member(root, "doors");
        doors->n_doors = static_cast<int>(json_array_get_length(arr));
        // The door array is reserved first and the doors' texts follow it in the arena. That works
        // because the arena never moves, so doors->doors[k] stays put while it is being filled.
        doors->doors =
            static_cast<Door *>(a.alloc(sizeof(Door) * static_cast<size_t>(doors->n_doors)));
        for (int k = 0; k < doors->n_doors; k++)
            jsonglib_door(json_array_get_object_element(arr, k), &doors->doors[k], a);
    }
    return true;
}

template <bool Batch> void decode_jsonglib(benchmark::State &state)
{
    const std::string &src = Batch ? doors_text() : door_text();
    JsonParser *parser = json_parser_new();
    arena a(Batch ? 16u << 20 : 64u << 10);
    for (auto _ : state) {
        a.reset();
        Door door{};
        Doors doors{};
        if (!jsonglib_decode<Batch>(parser, src, a, &door, &doors))
            state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(door.id);
        benchmark::DoNotOptimize(doors.n_doors);
    }
    g_object_unref(parser);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// Adds one door to the tree under construction. The builder needs a member name before each value
// in an object, and none for array elements, so these calls must stay in pairs.
void jsonglib_build_door(JsonBuilder *b, const Door &d)
{
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "id");
    json_builder_add_int_value(b, d.id);
    json_builder_set_member_name(b, "name");
    json_builder_add_string_value(b, d.name);
    json_builder_set_member_name(b, "enabled");
    json_builder_add_boolean_value(b, d.enabled != 0);
    json_builder_set_member_name(b, "level");
    json_builder_add_double_value(b, d.level);
    json_builder_set_member_name(b, "serial");
    json_builder_add_int_value(b, d.serial);
    json_builder_set_member_name(b, "lock");
    if (d.lock) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "code");
        json_builder_add_int_value(b, d.lock->code);
        json_builder_set_member_name(b, "model");
        json_builder_add_string_value(b, d.lock->model);
        json_builder_end_object(b);
    } else {
        json_builder_add_null_value(b);
    }
    json_builder_set_member_name(b, "tags");
    json_builder_begin_array(b);
    for (int k = 0; k < d.n_tags; k++)
        json_builder_add_string_value(b, d.tags[k]);
    json_builder_end_array(b);
    json_builder_set_member_name(b, "events");
    json_builder_begin_array(b);
    for (int k = 0; k < d.n_events; k++) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "kind");
        json_builder_add_int_value(b, d.events[k].kind);
        json_builder_set_member_name(b, "text");
        json_builder_add_string_value(b, d.events[k].text);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);
}

template <bool Batch> void encode_jsonglib(benchmark::State &state)
{
    const source_records &s = sources();
    size_t bytes = (Batch ? doors_text() : door_text()).size();
    JsonGenerator *gen = json_generator_new();
    json_generator_set_pretty(gen, TRUE);
    // Two spaces, matching the indent set for RapidJSON's PrettyWriter, so both write a comparable
    // amount of white space.
    json_generator_set_indent(gen, 2);
    for (auto _ : state) {
        JsonBuilder *b = json_builder_new();
        if constexpr (Batch) {
            json_builder_begin_object(b);
            json_builder_set_member_name(b, "doors");
            json_builder_begin_array(b);
            for (int k = 0; k < s.doors.n_doors; k++)
                jsonglib_build_door(b, s.doors.doors[k]);
            json_builder_end_array(b);
            json_builder_end_object(b);
        } else {
            jsonglib_build_door(b, s.door);
        }
        // The caller owns this node, and the generator keeps what it needs of it by itself. So the
        // node, the text and the builder are each released on every pass, and building and freeing
        // the tree count as encoding time.
        JsonNode *root = json_builder_get_root(b);
        json_generator_set_root(gen, root);
        gsize len = 0;
        char *text = json_generator_to_data(gen, &len);
        benchmark::DoNotOptimize(text);
        g_free(text);
        json_node_unref(root);
        g_object_unref(b);
    }
    g_object_unref(gen);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// ---- the limit ---------------------------------------------------------------

template <bool Batch> void copy_memcpy(benchmark::State &state)
{
    const std::string &src = Batch ? doors_text() : door_text();
    std::vector<char> out(src.size() + 1);
    for (auto _ : state) {
        memcpy(out.data(), src.data(), src.size());
        benchmark::DoNotOptimize(out.data());
        // Makes the compiler assume that the copied bytes are read, so it can't drop the memcpy as
        // useless work.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// ---- every decoder fills the same record ------------------------------------

bool same_door(const Door &a, const Door &b)
{
    // The counts and the presence of a lock are compared before anything is followed, so the code
    // below can use b's lock and arrays wherever a has them. enabled is compared as true or false,
    // since decoders may store different non-zero values. level must match exactly, with no
    // tolerance.
    if (a.id != b.id || strcmp(a.name, b.name) != 0 || (a.enabled != 0) != (b.enabled != 0) ||
        a.level != b.level || a.serial != b.serial || a.n_tags != b.n_tags ||
        a.n_events != b.n_events || (a.lock == nullptr) != (b.lock == nullptr))
        return false;
    if (a.lock && (a.lock->code != b.lock->code || strcmp(a.lock->model, b.lock->model) != 0))
        return false;
    for (int k = 0; k < a.n_tags; k++)
        if (strcmp(a.tags[k], b.tags[k]) != 0) return false;
    for (int k = 0; k < a.n_events; k++)
        if (a.events[k].kind != b.events[k].kind || strcmp(a.events[k].text, b.events[k].text))
            return false;
    return true;
}

bool check_decoders()
{
    const source_records &s = sources();
    // Shared by the three decoders and not reset in between, because their batches must exist side
    // by side for the comparison. The 16 MiB has to hold all of them.
    arena a(16u << 20);
    bool ok = true;

    // Must outlive the comparison below, as the RapidJSON records point into it.
    std::vector<char> text(doors_text().begin(), doors_text().end());
    text.push_back('\0');
    door_handler h(a, true);
    rapidjson::Reader reader;
    rapidjson::InsituStringStream in(text.data());
    ok &= !reader.Parse<rapidjson::kParseInsituFlag>(in, h).IsError();

    simdjson::padded_string json(doors_text());
    simdjson::ondemand::parser parser;
    Door unused{};
    Doors sd{};
    ok &= simdjson_decode<true>(parser, json, a, &unused, &sd);

    JsonParser *jp = json_parser_new();
    Doors gd{};
    ok &= jsonglib_decode<true>(jp, doors_text(), a, &unused, &gd);

    // A decoder that failed or came up short makes ok false here, and the loop then doesn't run,
    // so no missing record is indexed. The records from this library are the reference that the
    // other three are held against.
    ok &= h.doors.n_doors == 1000 && sd.n_doors == 1000 && gd.n_doors == 1000;
    for (int k = 0; ok && k < 1000; k++)
        ok &= same_door(s.doors.doors[k], h.doors.doors[k]) &&
              same_door(s.doors.doors[k], sd.doors[k]) && same_door(s.doors.doors[k], gd.doors[k]);
    g_object_unref(jp);
    return ok;
}

// Collects bytes_per_second of every run for the ratio table.
class ratio_reporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // The base class still prints the normal console table; this override only adds the
        // collecting.
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            // Runs without the counter are left out. Several runs with the same name share one
            // entry, and the last one stays.
            if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
        }
    }
    std::map<std::string, double> rates;
};

} // namespace

// The names are read again by main: the part up to the last slash is the group, and apiutil is the
// entry the others are divided by. memcpy is registered under all four groups so that each table
// shows the limit.
BENCHMARK(decode_apiutil<false>)->Name("decode/door/apiutil");
BENCHMARK(decode_rapidjson<false>)->Name("decode/door/rapidjson");
BENCHMARK(decode_simdjson<false>)->Name("decode/door/simdjson");
BENCHMARK(decode_jsonglib<false>)->Name("decode/door/jsonglib");
BENCHMARK(copy_memcpy<false>)->Name("decode/door/memcpy");
BENCHMARK(decode_apiutil<true>)->Name("decode/doors/apiutil");
BENCHMARK(decode_rapidjson<true>)->Name("decode/doors/rapidjson");
BENCHMARK(decode_simdjson<true>)->Name("decode/doors/simdjson");
BENCHMARK(decode_jsonglib<true>)->Name("decode/doors/jsonglib");
BENCHMARK(copy_memcpy<true>)->Name("decode/doors/memcpy");
BENCHMARK(encode_apiutil<false>)->Name("encode/door/apiutil");
BENCHMARK(encode_rapidjson<false>)->Name("encode/door/rapidjson");
BENCHMARK(encode_jsonglib<false>)->Name("encode/door/jsonglib");
BENCHMARK(copy_memcpy<false>)->Name("encode/door/memcpy");
BENCHMARK(encode_apiutil<true>)->Name("encode/doors/apiutil");
BENCHMARK(encode_rapidjson<true>)->Name("encode/doors/rapidjson");
BENCHMARK(encode_jsonglib<true>)->Name("encode/doors/jsonglib");
BENCHMARK(copy_memcpy<true>)->Name("encode/doors/memcpy");

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows, so whatever remains is a mistake on the command
    // line.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Runs before any timing, since comparing speeds means little if the decoders produce
    // different records.
    if (!check_decoders()) {
        fprintf(stderr, "the decoders do not agree on the records\n");
        return 1;
    }
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printf("\nMB/s, and each peer's ratio to apiutil (above 1: faster than apiutil)\n");
    for (const char *group : {"decode/door", "decode/doors", "encode/door", "encode/doors"}) {
        // The trailing slash matters: without it, decode/door would also match every name that
        // starts with decode/doors.
        std::string base = std::string(group) + "/";
        auto ours = reporter.rates.find(base + "apiutil");
        // A filter on the command line can leave out the apiutil run; without it there is nothing
        // to divide by, so the group is skipped.
        if (ours == reporter.rates.end()) continue;
        // The map is sorted, so rows come out by name. With apiutil at 500e6 bytes per second and
        // a peer at 1e9, the peer's row reads 1000.0 MB/s and x2.00, while apiutil's own row shows
        // x1.00.
        for (const auto &[name, rate] : reporter.rates)
            if (name.compare(0, base.size(), base) == 0)
                printf("  %-24s %10.1f MB/s  x%.2f\n", name.c_str(), rate / 1e6,
                       rate / ours->second);
    }
    benchmark::Shutdown();
    return 0;
}
