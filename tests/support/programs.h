// Running real programs from the tests: a program run to its end with what
// it wrote, and one curl exchange with the status code and content type as
// curl itself reports them.
#pragma once

#include "emulator.h"

#include <glib.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace apiutil_test
{

struct program_result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline int exit_status(int wait_status)
{
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return -1;
}

// Programs of the build tree are built for the target: they start through
// the emulator of a cross-build.
inline std::vector<char *> c_argv(const std::vector<std::string> &argv)
{
    std::vector<char *> a;
    for (const auto &s : argv)
        a.push_back(const_cast<char *>(s.c_str()));
    a.push_back(nullptr);
#ifdef APIUTIL_BINARY_DIR
    if (!argv.empty() && argv[0].rfind(APIUTIL_BINARY_DIR "/", 0) == 0)
        return target_argv(a.data());
#endif
    return a;
}

// Runs argv (found on the path) to its end, with env added to the
// environment, and collects what it wrote; a program that cannot start
// leaves status -1 and the reason in err.
inline program_result run_program(const std::vector<std::string> &argv,
                                  const std::vector<std::pair<std::string, std::string>> &env = {})
{
    program_result r;
    auto a = c_argv(argv);
    char **envp = g_get_environ();
    for (const auto &[name, value] : env)
        envp = g_environ_setenv(envp, name.c_str(), value.c_str(), TRUE);
    gchar *out = nullptr, *err = nullptr;
    gint wait_status = 0;
    GError *error = nullptr;
    gboolean ran = g_spawn_sync(nullptr, a.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                                &out, &err, &wait_status, &error);
    g_strfreev(envp);
    if (!ran) {
        r.err = error->message;
        g_error_free(error);
        return r;
    }
    r.status = exit_status(wait_status);
    r.out = out ? out : "";
    r.err = err ? err : "";
    g_free(out);
    g_free(err);
    return r;
}

inline bool have_program(const char *name)
{
    char *p = g_find_program_in_path(name);
    g_free(p);
    return p != nullptr;
}

struct curl_answer {
    int code = 0;     // HTTP status, 0 when curl got none
    std::string type; // Content-Type of the answer
    std::string body;
    program_result run;
};

// The curl command line of one exchange with url, through the Unix socket
// unix_socket unless it is empty; extra goes before the URL.  Bounded by
// max_time seconds; curl reports the status and the type after the body.
inline std::vector<std::string> curl_argv(const std::string &url,
                                          const std::vector<std::string> &extra,
                                          const std::string &unix_socket = "", int max_time = 20)
{
    std::vector<std::string> argv{"curl",       "-sS",
                                  "--max-time", std::to_string(max_time),
                                  "-w",         "\n%{http_code} %{content_type}"};
    if (!unix_socket.empty()) {
        argv.push_back("--unix-socket");
        argv.push_back(unix_socket);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return argv;
}

// The answer of a run of curl_argv's command line.
inline curl_answer curl_answer_of(const program_result &run)
{
    curl_answer a;
    a.run = run;
    size_t nl = a.run.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.body = a.run.out.substr(0, nl);
    std::string tail = a.run.out.substr(nl + 1);
    a.code = atoi(tail.c_str());
    size_t sp = tail.find(' ');
    a.type = sp == std::string::npos ? "" : tail.substr(sp + 1);
    return a;
}

inline curl_answer curl_exchange(const std::string &url, const std::vector<std::string> &extra,
                                 const std::string &unix_socket = "", int max_time = 20)
{
    return curl_answer_of(run_program(curl_argv(url, extra, unix_socket, max_time)));
}

} // namespace apiutil_test
