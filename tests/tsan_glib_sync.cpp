// ThreadSanitizer build only: tells the sanitizer about the hand-overs that
// GLib makes between threads.  GLib is not instrumented, and its mutexes,
// conditions and queues wait on futexes directly, so without this every
// request handed from the main loop to a pool thread (and every lock taken
// through GMutex) would look like a race.  Each wrapper calls the real GLib
// function (found with dlsym(RTLD_NEXT)) and adds the matching release or
// acquire on the object that carries the hand-over.  Linked into the
// library of a ThreadSanitizer build, so the tests, the example daemon and
// the tools all get it; never part of any other build.
#include <glib.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cstdlib>

extern "C" {
void __tsan_acquire(void *addr);
void __tsan_release(void *addr);
void __sanitizer_symbolize_pc(void *pc, const char *fmt, char *out, size_t size);
}

#define TSAN_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

// The next definition of name (GLib's own), looked up once.  No
// function-local static: its guard would tie the library to the C++ runtime.
template <typename F> F real(F *slot, const char *name)
{
    F f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (f) return f;
    f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
    if (!f) abort();
    __atomic_store_n(slot, f, __ATOMIC_RELEASE);
    return f;
}

#define REAL(name)                                                                                 \
    static decltype(&name) slot_##name;                                                            \
    const auto real_##name = real(&slot_##name, #name)

// A pool's function, wrapped: the request is acquired from the push that
// queued it, and the end of each call is released to g_thread_pool_free.
struct pool_wrap {
    GFunc func;
    gpointer user_data;
};

void pool_trampoline(gpointer data, gpointer user_data)
{
    auto *w = static_cast<pool_wrap *>(user_data);
    __tsan_acquire(data);
    w->func(data, w->user_data);
    __tsan_release(w);
}

// Pools and their wrappers, for g_thread_pool_free (a plain pthread mutex,
// which the sanitizer sees).
pthread_mutex_t g_pools_lock = PTHREAD_MUTEX_INITIALIZER;
GHashTable *g_pools;

void remember_pool(GThreadPool *pool, pool_wrap *w)
{
    pthread_mutex_lock(&g_pools_lock);
    if (!g_pools) g_pools = g_hash_table_new(g_direct_hash, g_direct_equal);
    g_hash_table_insert(g_pools, pool, w);
    pthread_mutex_unlock(&g_pools_lock);
}

pool_wrap *forget_pool(GThreadPool *pool)
{
    pthread_mutex_lock(&g_pools_lock);
    auto *w = g_pools ? static_cast<pool_wrap *>(g_hash_table_lookup(g_pools, pool)) : nullptr;
    if (w) g_hash_table_remove(g_pools, pool);
    pthread_mutex_unlock(&g_pools_lock);
    return w;
}

// A main-loop callback set or added on one thread and run on another.
struct source_wrap {
    GSourceFunc func;
    gpointer data;
    GDestroyNotify notify;
};

gboolean source_trampoline(gpointer p)
{
    auto *w = static_cast<source_wrap *>(p);
    __tsan_acquire(w);
    gboolean again = w->func(w->data);
    __tsan_release(w);
    return again;
}

void source_notify(gpointer p)
{
    auto *w = static_cast<source_wrap *>(p);
    __tsan_acquire(w);
    if (w->notify) w->notify(w->data);
    g_free(w);
}

source_wrap *wrap_source(GSourceFunc func, gpointer data, GDestroyNotify notify)
{
    auto *w = g_new(source_wrap, 1);
    *w = source_wrap{func, data, notify};
    __tsan_release(w);
    return w;
}

// GLib changes a main context's sources under the context's own lock;
// these calls are modelled as taking it.  (The address only keys the
// sanitizer's clock: a release after the source may have run is harmless.)
GMainContext *context_of(GMainContext *context)
{
    return context ? context : g_main_context_default();
}

struct context_section {
    GMainContext *context;
    explicit context_section(GMainContext *c) : context(c)
    {
        if (context) __tsan_acquire(context);
    }
    ~context_section()
    {
        if (context) __tsan_release(context);
    }
};

} // namespace

TSAN_EXPORT void g_mutex_lock(GMutex *m)
{
    REAL(g_mutex_lock);
    real_g_mutex_lock(m);
    __tsan_acquire(m);
}

TSAN_EXPORT gboolean g_mutex_trylock(GMutex *m)
{
    REAL(g_mutex_trylock);
    gboolean ok = real_g_mutex_trylock(m);
    if (ok) __tsan_acquire(m);
    return ok;
}

TSAN_EXPORT void g_mutex_unlock(GMutex *m)
{
    REAL(g_mutex_unlock);
    __tsan_release(m);
    real_g_mutex_unlock(m);
}

TSAN_EXPORT void g_rec_mutex_lock(GRecMutex *m)
{
    REAL(g_rec_mutex_lock);
    real_g_rec_mutex_lock(m);
    __tsan_acquire(m);
}

TSAN_EXPORT void g_rec_mutex_unlock(GRecMutex *m)
{
    REAL(g_rec_mutex_unlock);
    __tsan_release(m);
    real_g_rec_mutex_unlock(m);
}

TSAN_EXPORT void g_cond_wait(GCond *c, GMutex *m)
{
    REAL(g_cond_wait);
    __tsan_release(m);
    real_g_cond_wait(c, m);
    __tsan_acquire(m);
}

TSAN_EXPORT gboolean g_cond_wait_until(GCond *c, GMutex *m, gint64 end_time)
{
    REAL(g_cond_wait_until);
    __tsan_release(m);
    gboolean ok = real_g_cond_wait_until(c, m, end_time);
    __tsan_acquire(m);
    return ok;
}

TSAN_EXPORT void g_async_queue_push(GAsyncQueue *q, gpointer data)
{
    REAL(g_async_queue_push);
    __tsan_release(q);
    real_g_async_queue_push(q, data);
}

TSAN_EXPORT gpointer g_async_queue_pop(GAsyncQueue *q)
{
    REAL(g_async_queue_pop);
    gpointer data = real_g_async_queue_pop(q);
    __tsan_acquire(q);
    return data;
}

TSAN_EXPORT gpointer g_async_queue_timeout_pop(GAsyncQueue *q, guint64 timeout)
{
    REAL(g_async_queue_timeout_pop);
    gpointer data = real_g_async_queue_timeout_pop(q, timeout);
    if (data) __tsan_acquire(q);
    return data;
}

TSAN_EXPORT gpointer g_async_queue_try_pop(GAsyncQueue *q)
{
    REAL(g_async_queue_try_pop);
    gpointer data = real_g_async_queue_try_pop(q);
    if (data) __tsan_acquire(q);
    return data;
}

TSAN_EXPORT GThreadPool *g_thread_pool_new(GFunc func, gpointer user_data, gint max_threads,
                                           gboolean exclusive, GError **error)
{
    REAL(g_thread_pool_new);
    auto *w = g_new(pool_wrap, 1);
    *w = pool_wrap{func, user_data};
    GThreadPool *pool = real_g_thread_pool_new(pool_trampoline, w, max_threads, exclusive, error);
    if (!pool) {
        g_free(w);
        return nullptr;
    }
    remember_pool(pool, w);
    return pool;
}

TSAN_EXPORT gboolean g_thread_pool_push(GThreadPool *pool, gpointer data, GError **error)
{
    REAL(g_thread_pool_push);
    __tsan_release(data);
    return real_g_thread_pool_push(pool, data, error);
}

TSAN_EXPORT void g_thread_pool_free(GThreadPool *pool, gboolean immediate, gboolean wait)
{
    REAL(g_thread_pool_free);
    pool_wrap *w = forget_pool(pool);
    real_g_thread_pool_free(pool, immediate, wait);
    if (w) {
        __tsan_acquire(w);
        // A pool freed without waiting may still have a thread in the
        // trampoline; its wrapper is left, not freed under it.
        if (wait) g_free(w);
    }
}

TSAN_EXPORT void g_source_set_callback(GSource *source, GSourceFunc func, gpointer data,
                                       GDestroyNotify notify)
{
    REAL(g_source_set_callback);
    // Only timeout and idle sources call a GSourceFunc; a watch calls its
    // own kind of function and is left as it is.
    if (source->source_funcs != &g_timeout_funcs && source->source_funcs != &g_idle_funcs) {
        real_g_source_set_callback(source, func, data, notify);
        return;
    }
    real_g_source_set_callback(source, source_trampoline, wrap_source(func, data, notify),
                               source_notify);
}

TSAN_EXPORT guint g_idle_add_full(gint priority, GSourceFunc func, gpointer data,
                                  GDestroyNotify notify)
{
    REAL(g_idle_add_full);
    context_section section(g_main_context_default());
    source_wrap *w = wrap_source(func, data, notify);
    guint id = real_g_idle_add_full(priority, source_trampoline, w, source_notify);
    // The source GLib made for it is handed over too.
    __tsan_release(w);
    return id;
}

TSAN_EXPORT guint g_idle_add(GSourceFunc func, gpointer data)
{
    return g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, func, data, nullptr);
}

TSAN_EXPORT guint g_timeout_add_full(gint priority, guint interval, GSourceFunc func, gpointer data,
                                     GDestroyNotify notify)
{
    REAL(g_timeout_add_full);
    context_section section(g_main_context_default());
    source_wrap *w = wrap_source(func, data, notify);
    guint id = real_g_timeout_add_full(priority, interval, source_trampoline, w, source_notify);
    __tsan_release(w);
    return id;
}

TSAN_EXPORT guint g_timeout_add(guint interval, GSourceFunc func, gpointer data)
{
    return g_timeout_add_full(G_PRIORITY_DEFAULT, interval, func, data, nullptr);
}

TSAN_EXPORT guint g_timeout_add_seconds_full(gint priority, guint interval, GSourceFunc func,
                                             gpointer data, GDestroyNotify notify)
{
    REAL(g_timeout_add_seconds_full);
    context_section section(g_main_context_default());
    source_wrap *w = wrap_source(func, data, notify);
    guint id =
        real_g_timeout_add_seconds_full(priority, interval, source_trampoline, w, source_notify);
    __tsan_release(w);
    return id;
}

TSAN_EXPORT guint g_timeout_add_seconds(guint interval, GSourceFunc func, gpointer data)
{
    return g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, interval, func, data, nullptr);
}

TSAN_EXPORT void g_main_context_invoke_full(GMainContext *context, gint priority, GSourceFunc func,
                                            gpointer data, GDestroyNotify notify)
{
    REAL(g_main_context_invoke_full);
    context_section section(context_of(context));
    source_wrap *w = wrap_source(func, data, notify);
    real_g_main_context_invoke_full(context, priority, source_trampoline, w, source_notify);
    __tsan_release(w);
}

TSAN_EXPORT void g_main_context_invoke(GMainContext *context, GSourceFunc func, gpointer data)
{
    g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, func, data, nullptr);
}

TSAN_EXPORT guint g_source_attach(GSource *source, GMainContext *context)
{
    REAL(g_source_attach);
    context_section section(context_of(context));
    return real_g_source_attach(source, context);
}

TSAN_EXPORT void g_source_destroy(GSource *source)
{
    REAL(g_source_destroy);
    context_section section(g_source_get_context(source));
    real_g_source_destroy(source);
}

TSAN_EXPORT gboolean g_source_remove(guint id)
{
    REAL(g_source_remove);
    context_section section(g_main_context_default());
    return real_g_source_remove(id);
}

TSAN_EXPORT void g_source_set_ready_time(GSource *source, gint64 ready_time)
{
    REAL(g_source_set_ready_time);
    context_section section(g_source_get_context(source));
    real_g_source_set_ready_time(source, ready_time);
}

TSAN_EXPORT gpointer g_source_add_unix_fd(GSource *source, gint fd, GIOCondition events)
{
    REAL(g_source_add_unix_fd);
    context_section section(g_source_get_context(source));
    return real_g_source_add_unix_fd(source, fd, events);
}

TSAN_EXPORT void g_source_remove_unix_fd(GSource *source, gpointer tag)
{
    REAL(g_source_remove_unix_fd);
    context_section section(g_source_get_context(source));
    real_g_source_remove_unix_fd(source, tag);
}

namespace
{

// The thread that runs the default main loop polls between dispatches,
// outside the context's lock: a release before and an acquire after each
// poll order what it does next (dispatching, freeing sources) after what
// other threads did to the context meanwhile.
gint poll_in_section(GPollFD *fds, guint nfds, gint timeout)
{
    GMainContext *context = g_main_context_default();
    __tsan_release(context);
    gint n = g_poll(fds, nfds, timeout);
    __tsan_acquire(context);
    return n;
}

__attribute__((constructor)) void install_poll()
{
    g_main_context_set_poll_func(g_main_context_default(), poll_in_section);
    // Matching a report against the suppressions starts the symbolizer,
    // with pipes of its own; started here, before any test counts the
    // descriptors it has open, it cannot look like a leak.
    char name[64];
    __sanitizer_symbolize_pc(reinterpret_cast<void *>(&install_poll), "%f", name, sizeof name);
}

} // namespace
