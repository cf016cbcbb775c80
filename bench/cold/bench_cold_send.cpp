// Benchmark of a cold `smtp-notify send` against msmtp, one message to one
// recipient over plain TCP and over STARTTLS, to the fast sink in a process
// of its own on the CPU LIBSMTP_BENCH_SINK_CPU (default: the last CPU):
//
//   taskset -c 2 build/bench/cold/bench_cold_send [runs]
//
// Each run is started from this small launcher (fork, exec, wait4): the
// wall time from fork to the end of wait4, the CPU (user + system) and the
// peak RSS from wait4's rusage; medians over the runs (default 40). Peers:
// msmtp (Debian's package) as it is, and msmtp with TCP_NODELAY set on its
// socket by a preloaded shim (libbench_nodelay.so), which removes the
// stall Nagle's algorithm puts between its writes. The tool runs with
// --rate 0 (no spacing between the runs' notifications) on a database set
// up here; each run's notification is delivered (each run must exit 0).
// LIBSMTP_BENCH_TOOL names another build of smtp-notify to measure.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct run_t {
    double wall = 0, cpu = 0;  // ms
    long rss = 0;              // KiB
    bool ok = false;
};

// Runs argv with stdin from a file (or /dev/null), stdout to a file.
run_t runOnce(std::vector<std::string> const& argv, std::vector<std::string> const& env, std::string const& in,
    std::string const& out) {
    run_t r;
    auto const start = std::chrono::steady_clock::now();
    pid_t const pid = fork();
    if (pid == 0) {
        int const i = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
        int const o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(i, 0);
        dup2(o, 1);
        dup2(o, 2);
        std::vector<char*> a, e;
        for (auto const& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (char** p = environ; *p; ++p) e.push_back(*p);
        for (auto const& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    r.wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    r.cpu = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    r.rss = u.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct figures_t {
    double wall = 0, cpu = 0, rss = 0;
    int failed = 0;
};

figures_t measure(int runs, std::vector<std::string> const& argv, std::vector<std::string> const& env,
    std::string const& in, std::string const& out) {
    std::vector<double> w, c, m;
    figures_t f;
    for (int i = 0; i < runs + 3; ++i) {  // 3 to warm the page cache
        run_t const r = runOnce(argv, env, in, out);
        if (!r.ok) ++f.failed;
        if (i < 3) continue;
        w.push_back(r.wall);
        c.push_back(r.cpu);
        m.push_back(double(r.rss));
    }
    f.wall = median(w);
    f.cpu = median(c);
    f.rss = median(m);
    return f;
}

// The sink: bench_fast_sink_process on its own CPU; prints "PORT n".
struct sink_t {
    pid_t pid = -1;
    int toSink = -1;
    int port = 0;
    sink_t(std::string const& cpu, std::vector<std::string> const& extra) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            std::vector<std::string> args{"taskset", "-c", cpu, BENCH_FAST_SINK_PROCESS};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> a;
            for (auto const& s : args) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execvp("taskset", a.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toSink = in[1];
        char line[64] = {};
        size_t n = 0;
        while (n < sizeof line - 1 && read(out[0], line + n, 1) == 1 && line[n] != '\n') ++n;
        close(out[0]);
        if (std::strncmp(line, "PORT ", 5) == 0) port = atoi(line + 5);
    }
    ~sink_t() {
        if (toSink >= 0) close(toSink);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

bool writeFile(std::string const& path, std::string const& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    return bool(f);
}

}  // namespace

int main(int argc, char** argv) {
    int const runs = argc > 1 ? std::max(5, atoi(argv[1])) : 40;
    char const* c = std::getenv("LIBSMTP_BENCH_SINK_CPU");
    std::string const cpu = c && *c ? c : std::to_string(std::thread::hardware_concurrency() - 1);
    char tmpl[] = "/tmp/bench_cold_XXXXXX";
    std::string const dir = mkdtemp(tmpl);
    char const* other = std::getenv("LIBSMTP_BENCH_TOOL");  // another build of the tool
    std::string const tool = other && *other ? other : LIBSMTP_TOOL, certs = dir + "/certs";
    std::string const out = dir + "/out.txt", msg = dir + "/msg.eml";
    writeFile(msg, "From: alarm@example.org\r\nTo: to@example.org\r\nSubject: Hi\r\n\r\nHello\r\n");

    // A certificate for 127.0.0.1 and its CA, made with openssl.
    std::string const mk =
        "mkdir -p " + certs + " && cd " + certs +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca "
        "2>/dev/null && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 "
        "2>/dev/null && printf 'subjectAltName=IP:127.0.0.1' > ext && openssl x509 -req -in server.csr -CA ca.pem "
        "-CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext 2>/dev/null";
    if (std::system(mk.c_str()) != 0) {
        std::fprintf(stderr, "openssl could not make the certificates\n");
        return 1;
    }

    std::printf("cold send of one message, one recipient, %d runs (medians), sink on CPU %s; wall and CPU in ms, "
                "peak RSS in KiB\n\n",
        runs, cpu.c_str());
    std::printf("%-10s %-22s %9s %9s %9s | %9s %9s %9s\n", "", "client", "wall", "CPU", "peak RSS", "wall/ours",
        "CPU/ours", "RSS/ours");
    for (bool tls : {false, true}) {
        sink_t sink(cpu, tls ? std::vector<std::string>{"--tls", certs + "/server.pem", certs + "/server.key"}
                             : std::vector<std::string>{});
        if (sink.port <= 0) {
            std::fprintf(stderr, "the sink did not start\n");
            return 1;
        }
        std::string const port = std::to_string(sink.port), db = dir + (tls ? "/tls.db" : "/plain.db");
        std::string const conn = tls ? "STARTTLS" : "TCP";
        std::vector<std::string> const caEnv{"LIBSMTP_CA_FILE=" + certs + "/ca.pem"};
        runOnce({tool, "--db", db, "settings", "set", "--server", "127.0.0.1", "--port", port, "--connection", conn,
                    "--auth", "NONE", "--from", "alarm@example.org"},
            {}, "", out);
        runOnce({tool, "--db", db, "recipients", "add", "to@example.org"}, {}, "", out);
        std::string const conf = dir + (tls ? "/msmtprc-tls" : "/msmtprc");
        writeFile(conf, "account default\nhost 127.0.0.1\nport " + port + "\nfrom alarm@example.org\nauth off\n" +
                            (tls ? "tls on\ntls_starttls on\ntls_trust_file " + certs + "/ca.pem\n" : "tls off\n"));
        chmod(conf.c_str(), 0600);
        std::vector<std::string> const msmtp{"/usr/bin/msmtp", "-C", conf, "to@example.org"};
        figures_t f[3];
        f[0] = measure(
            runs, {tool, "--db", db, "send", "--subject", "Hi", "--text", "Hello", "--rate", "0"}, caEnv, "", out);
        f[1] = measure(runs, msmtp, {}, msg, out);
        f[2] = measure(runs, msmtp, {"LD_PRELOAD=" BENCH_NODELAY_PRELOAD}, msg, out);
        const char* names[] = {"smtp-notify send", "msmtp", "msmtp, no Nagle"};
        for (int i = 0; i < 3; ++i)
            std::printf("%-10s %-22s %9.2f %9.2f %9.0f | %9.2f %9.2f %9.2f%s\n",
                i == 0 ? (tls ? "STARTTLS" : "plain") : "", names[i], f[i].wall, f[i].cpu, f[i].rss,
                f[i].wall / f[0].wall, f[i].cpu / f[0].cpu, f[i].rss / f[0].rss,
                f[i].failed ? "  (some runs FAILED)" : "");
        std::printf("%-10s goals: CPU ours/msmtp %.2f (<= 1.5), wall ours/(msmtp no Nagle) %.2f (<= 1.5), RSS "
                    "ours/msmtp %.2f (<= 1.5)\n\n",
            "", f[0].cpu / f[1].cpu, f[0].wall / f[2].wall, f[0].rss / f[1].rss);
    }
    std::string const rm = "rm -rf " + dir;
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
