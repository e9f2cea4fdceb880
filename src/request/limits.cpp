// Size limits for requests read from the network.  Set once at start-up by
// the daemon (or never); read by the pool threads, hence atomics.
#include "request/request.h"

#include <atomic>

namespace apiutil
{
namespace
{

std::atomic<size_t> g_max_head{kDefaultMaxHead};
std::atomic<size_t> g_max_body{kDefaultMaxBody};
std::atomic<unsigned> g_read_deadline{kDefaultReadDeadlineMs};
std::atomic<unsigned> g_write_deadline{kDefaultWriteDeadlineMs};

} // namespace

size_t max_head_size()
{
    return g_max_head.load(std::memory_order_relaxed);
}
size_t max_body_size()
{
    return g_max_body.load(std::memory_order_relaxed);
}

unsigned read_deadline_ms()
{
    return g_read_deadline.load(std::memory_order_relaxed);
}
unsigned write_deadline_ms()
{
    return g_write_deadline.load(std::memory_order_relaxed);
}

} // namespace apiutil

// Lengths of request texts are 32-bit fields; a limit beyond them could not
// be honoured.
static constexpr size_t kLargestLimit = 0x7fff0000u;

extern "C" void api_set_limits(size_t max_head, size_t max_body)
{
    size_t head = max_head ? max_head : apiutil::kDefaultMaxHead;
    size_t body = max_body ? max_body : apiutil::kDefaultMaxBody;
    apiutil::g_max_head.store(head < kLargestLimit ? head : kLargestLimit,
                              std::memory_order_relaxed);
    apiutil::g_max_body.store(body < kLargestLimit ? body : kLargestLimit,
                              std::memory_order_relaxed);
}

// A deadline beyond a day is no bound on a device; poll takes an int.
static constexpr unsigned kLongestDeadlineMs = 24u * 3600u * 1000u;

extern "C" void api_set_deadlines(unsigned read_ms, unsigned write_ms)
{
    unsigned r = read_ms ? read_ms : apiutil::kDefaultReadDeadlineMs;
    unsigned w = write_ms ? write_ms : apiutil::kDefaultWriteDeadlineMs;
    apiutil::g_read_deadline.store(r < kLongestDeadlineMs ? r : kLongestDeadlineMs,
                                   std::memory_order_relaxed);
    apiutil::g_write_deadline.store(w < kLongestDeadlineMs ? w : kLongestDeadlineMs,
                                    std::memory_order_relaxed);
}
