// The machine host: `boot` on the command line starts a background process that keeps the
// machine booted, and later runs of the tool send it their command lines instead of booting
// the machine themselves. One command at a time, run through RunCommand on the thread that booted
// the machine, with its output sent back as it is written, then the exit code. A thread of its
// own takes the connections and reads each request on a thread of its own; commands that only
// move the clock (RunsBesideOthers) run at once, so that a command waiting on the machine's clock
// (a logoff retrying a lock) can be driven from outside.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <thread>
#include <utility>
#include <vector>

#include "boot/boot.h"
#include "boot/hostlink.h"
#include "tool.h"

namespace kav::tool {

namespace fs = std::filesystem;

namespace {

// Request kinds from the tool to the host, reply kinds back.
constexpr char kCommand = 'C';  // working folder, then the words, each ended by a NUL
constexpr char kStop = 'S';
constexpr char kOut = 'O';
constexpr char kErr = 'E';
constexpr char kExit = 'X';  // the exit code in decimal

// A command line, not a file: anything larger is not from the tool.
constexpr size_t kMaxRequest = 64 * 1024;
constexpr size_t kMaxWords = 1024;
// A peer gets this long to send its request, and the host this long to hand over each piece of
// output, so one stalled peer cannot hold the machine.
constexpr DWORD kPeerTimeoutMs = 10000;

fs::path SocketOf(const fs::path& root) {
    return root / "host.sock";
}
fs::path LogOf(const fs::path& root) {
    return root / "host.log";
}

// Output of the command in progress, sent to its caller as frames of one kind; without a caller
// (booting) it is kept for the starter.
class CFrameBuf : public std::streambuf {
public:
    explicit CFrameBuf(char kind) : m_kind(kind) {}
    void Attach(hostlink::CLink* link) {
        sync();
        m_link = link;
    }
    std::string TakeKept() { return std::exchange(m_kept, {}); }

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        m_buf.push_back(traits_type::to_char_type(c));
        if (m_buf.size() >= kChunk) sync();
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        m_buf.append(s, static_cast<size_t>(n));
        if (m_buf.size() >= kChunk) sync();
        return n;
    }
    int sync() override {
        if (m_buf.empty()) return 0;
        if (!m_link)
            m_kept += m_buf;
        else if (m_link->Send(m_kind, m_buf) != ERROR_SUCCESS)
            m_link = nullptr;  // the caller went away: the command runs on, its output is dropped
        m_buf.clear();
        return 0;
    }

private:
    static constexpr size_t kChunk = 16 * 1024;
    char m_kind;
    hostlink::CLink* m_link = nullptr;
    std::string m_buf, m_kept;
};

// The parts of a command request; false when it is malformed.
bool ParseRequest(const std::string& payload, fs::path& cwd, std::vector<std::string>& words) {
    if (payload.empty() || payload.back() != '\0') return false;
    std::vector<std::string> parts;
    for (size_t start = 0; start < payload.size();) {
        size_t end = payload.find('\0', start);
        parts.push_back(payload.substr(start, end - start));
        start = end + 1;
    }
    if (parts.size() < 2 || parts.size() > kMaxWords + 1) return false;
    cwd = parts[0];
    if (!cwd.is_absolute()) return false;
    words.assign(parts.begin() + 1, parts.end());
    return true;
}

int Reply(hostlink::CLink& link, const std::string& error, int code) {
    if (!error.empty()) link.Send(kErr, error);
    link.Send(kExit, std::to_string(code));
    return code;
}

// One connection's request, read by the connection thread.
struct Request {
    std::unique_ptr<hostlink::CLink> link;
    char kind = 0;
    std::string payload;
};

// Reads a connection's request; false (answered where there is something to say) when there is
// none to run.
bool ReceiveRequest(Request& r) {
    r.link->SetTimeout(kPeerTimeoutMs);
    DWORD rc = r.link->Receive(r.kind, r.payload, kMaxRequest);
    if (rc == ERROR_INVALID_DATA) Reply(*r.link, "kavmachine host: request too large or cut short\n", 2);
    return rc == ERROR_SUCCESS;
}

bool IsStop(const Request& r, const std::vector<std::string>& words) {
    return r.kind == kStop || words == std::vector<std::string>{"shutdown"} ||
           words == std::vector<std::string>{"boot", "--stop"};
}

// Runs one request on the booting thread. True when it asks the host to stop (the caller answers
// it after the shutdown).
bool Serve(CToolContext& ctx, Request& r, CFrameBuf& out, CFrameBuf& err) {
    hostlink::CLink& link = *r.link;
    if (r.kind == kStop) return true;
    fs::path cwd;
    std::vector<std::string> words;
    if (r.kind != kCommand || !ParseRequest(r.payload, cwd, words)) {
        Reply(link, "kavmachine host: malformed request\n", 2);
        return false;
    }
    if (IsStop(r, words)) return true;
    if (words[0] == "create") {
        Reply(link,
              "create: a host keeps the machine at " + ctx.Root().string() +
                  " up; stop it first with: kavmachine --root '" + ctx.Root().string() + "' boot --stop\n",
              1);
        return false;
    }
    // Relative paths in the command (a .reg file) are the caller's.
    std::error_code ec;
    fs::current_path(cwd, ec);
    if (ec) {
        Reply(link, "kavmachine host: cannot work in " + cwd.string() + ": " + ec.message() + "\n", 1);
        return false;
    }
    out.Attach(&link);
    err.Attach(&link);
    int code = RunCommand(ctx, words);
    out.Attach(nullptr);
    err.Attach(nullptr);
    Reply(link, "", code);
    return false;
}

// A clock command, run on the connection thread beside the command in progress; its output is
// sent when it is done. `beside` is the connection thread's own view of the machine, so the
// machine outlives its shutdown by the booting thread until the connection thread ends.
void ServeBeside(const CToolContext& beside, Request& r, const std::vector<std::string>& words) {
    std::ostringstream out, err;
    int code = 0;
    {
        CToolContext view(beside, out, err);
        code = RunCommand(view, words);
    }
    if (!out.str().empty()) r.link->Send(kOut, out.str());
    Reply(*r.link, err.str(), code);
}

// Requests waiting for the booting thread, in the order they came.
class CRequestQueue {
public:
    void Push(Request r) {
        std::lock_guard<std::mutex> g(m_lock);
        m_requests.push_back(std::move(r));
        m_ready.notify_one();
    }
    // No more requests: Pop returns nothing once the queue is empty.
    void Close() {
        std::lock_guard<std::mutex> g(m_lock);
        m_closed = true;
        m_ready.notify_one();
    }
    std::optional<Request> Pop() {
        std::unique_lock<std::mutex> g(m_lock);
        m_ready.wait(g, [&] { return m_closed || !m_requests.empty(); });
        if (m_requests.empty()) return std::nullopt;
        Request r = std::move(m_requests.front());
        m_requests.pop_front();
        return r;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<Request> m_requests;  // guarded by m_lock
    bool m_closed = false;           // guarded by m_lock
};

// Connections whose requests are still being read, each on a thread of its own, so that a peer
// slow to send (or silent) holds up no other caller. Clock commands run one at a time, as the
// callers that drive the clock expect.
class CConnectionReaders {
public:
    CConnectionReaders(const CToolContext& beside, CRequestQueue& queue) : m_beside(beside), m_queue(queue) {}
    ~CConnectionReaders() { EndAll(); }

    // Reads the link's request on a new thread; waits while kMaxReaders are reading.
    void Start(std::unique_ptr<hostlink::CLink> link) {
        std::vector<std::thread> ended;
        {
            std::unique_lock<std::mutex> g(m_lock);
            m_changed.wait(g, [&] { return m_reading.size() < kMaxReaders; });
            for (unsigned long long id : m_ended) {
                ended.push_back(std::move(m_threads.at(id)));
                m_threads.erase(id);
            }
            m_ended.clear();
            const unsigned long long id = ++m_lastId;
            m_reading.insert(link.get());
            m_threads.emplace(id, std::thread([this, id, link = std::move(link)]() mutable {
                                  Take(std::move(link));
                                  std::lock_guard<std::mutex> done(m_lock);
                                  m_ended.push_back(id);
                              }));
        }
        for (std::thread& t : ended) t.join();
    }
    // Ends the reads still waiting for their peers and waits for every thread (a clock command
    // under way is let finish).
    void EndAll() {
        std::map<unsigned long long, std::thread> threads;
        {
            std::lock_guard<std::mutex> g(m_lock);
            for (hostlink::CLink* link : m_reading) link->Interrupt();
            threads.swap(m_threads);
            m_ended.clear();
        }
        for (auto& [id, t] : threads) t.join();
    }

private:
    static constexpr size_t kMaxReaders = 32;

    void Take(std::unique_ptr<hostlink::CLink> link) {
        Request r;
        r.link = std::move(link);
        const bool received = ReceiveRequest(r);
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_reading.erase(r.link.get());
            m_changed.notify_all();
        }
        if (!received) return;
        fs::path cwd;
        std::vector<std::string> words;
        if (r.kind == kCommand && ParseRequest(r.payload, cwd, words) && RunsBesideOthers(words)) {
            std::lock_guard<std::mutex> one(m_besideLock);
            ServeBeside(m_beside, r, words);
            return;
        }
        m_queue.Push(std::move(r));
    }

    const CToolContext& m_beside;
    CRequestQueue& m_queue;
    std::mutex m_besideLock;  // one clock command at a time
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::set<hostlink::CLink*> m_reading;                 // guarded by m_lock
    std::map<unsigned long long, std::thread> m_threads;  // guarded by m_lock
    std::vector<unsigned long long> m_ended;              // guarded by m_lock: threads to join
    unsigned long long m_lastId = 0;                      // guarded by m_lock
};

// The connection thread: takes connections until the listener is interrupted; their readers run
// the clock commands at once and queue the rest. Clock commands are still taken while the machine
// shuts down after a stop: ending a session may wait on the clock.
void TakeConnections(hostlink::CListener& listener, const CToolContext& beside, CRequestQueue& queue) {
    {
        CConnectionReaders readers(beside, queue);
        while (!ShutdownRequested()) {
            std::unique_ptr<hostlink::CLink> link = listener.Accept();
            if (!link) break;
            readers.Start(std::move(link));
        }
    }
    queue.Close();
}

std::mutex g_interruptLock;
hostlink::CListener* g_listener = nullptr;
hostlink::CLink* g_client = nullptr;

}  // namespace

int RunHost(const fs::path& root) {
    std::unique_ptr<hostlink::CListener> listener;
    DWORD rc = hostlink::CListener::Listen(SocketOf(root), listener);
    if (rc != ERROR_SUCCESS) {
        hostlink::Report(rc == ERROR_ALREADY_EXISTS
                             ? "a host already keeps the machine at " + root.string() + " up\n"
                             : "cannot listen at " + SocketOf(root).string() + ": error " + ErrorText(rc) +
                                   "\n");
        return 1;
    }
    {
        std::lock_guard<std::mutex> g(g_interruptLock);
        g_listener = listener.get();
    }
    CFrameBuf outBuf(kOut), errBuf(kErr);
    std::ostream out(&outBuf), err(&errBuf);
    std::unique_ptr<hostlink::CLink> stopper;
    {
        CToolContext ctx(root, out, err);
        if (!ctx.Machine() || ShutdownRequested()) {
            err.flush();
            std::lock_guard<std::mutex> g(g_interruptLock);
            g_listener = nullptr;
            hostlink::Report(errBuf.TakeKept());
            return 1;
        }
        out.flush();
        outBuf.TakeKept();
        hostlink::Report("ready " + std::to_string(hostlink::CurrentProcessId()) + "\n");
        CRequestQueue queue;
        std::ostringstream unused;
        const CToolContext beside(ctx, unused, unused);
        std::thread connections(TakeConnections, std::ref(*listener), std::cref(beside), std::ref(queue));
        while (std::optional<Request> r = queue.Pop()) {
            if (ShutdownRequested()) break;
            if (Serve(ctx, *r, outBuf, errBuf)) {
                stopper = std::move(r->link);
                break;
            }
        }
        ctx.Shutdown();
        // Requests still queued are refused: their callers report that the host ended.
        listener->Interrupt();
        connections.join();
    }
    {
        std::lock_guard<std::mutex> g(g_interruptLock);
        g_listener = nullptr;
    }
    listener.reset();
    if (stopper) {
        stopper->Send(kOut, "machine shut down\n");
        Reply(*stopper, "", 0);
        // Closed as the process ends, so the caller knows the root is free when it sees the end.
        static std::unique_ptr<hostlink::CLink> s_stopper;
        s_stopper = std::move(stopper);
    }
    if (int sig = ShutdownRequested()) return 128 + sig;
    return 0;
}

void InterruptHostLink() {
    std::lock_guard<std::mutex> g(g_interruptLock);
    if (g_listener) g_listener->Interrupt();
    if (g_client) g_client->Interrupt();
}

namespace {

// Sends one request and prints what comes back; the host's exit code, or 1 when it went away.
int Exchange(CToolContext& ctx, std::unique_ptr<hostlink::CLink> link, char kind,
             const std::string& payload) {
    {
        std::lock_guard<std::mutex> g(g_interruptLock);
        g_client = link.get();
    }
    int code = -1;
    if (link->Send(kind, payload) == ERROR_SUCCESS) {
        char reply = 0;
        std::string text;
        while (code < 0 && link->Receive(reply, text) == ERROR_SUCCESS) {
            unsigned long long n = 0;
            if (reply == kOut)
                ctx.Out() << text << std::flush;
            else if (reply == kErr)
                ctx.Err() << text << std::flush;
            else if (reply == kExit && core::ParseUnsignedNumber(text, 255, n))
                code = static_cast<int>(n);
        }
    }
    // The host closes the link once done; after a stop, by ending, so the root is free on return.
    if (code >= 0) link->WaitForClose();
    {
        std::lock_guard<std::mutex> g(g_interruptLock);
        g_client = nullptr;
    }
    if (code >= 0) return code;
    if (ShutdownRequested()) return 128 + ShutdownRequested();
    ctx.Err() << "kavmachine: the machine's host at " << ctx.Root().string()
              << " ended before answering (see " << LogOf(ctx.Root()).string() << ")\n";
    return 1;
}

}  // namespace

std::optional<int> ForwardToHost(CToolContext& ctx, const std::vector<std::string>& words) {
    std::unique_ptr<hostlink::CLink> link;
    // No socket, a dead host's, or one that is not ours: the command boots the machine itself.
    if (hostlink::Connect(SocketOf(ctx.Root()), link) != ERROR_SUCCESS) return std::nullopt;
    if (words[0] == "create") {
        ctx.Err() << "create: a host keeps the machine at " << ctx.Root().string()
                  << " up; stop it first with: kavmachine --root '" << ctx.Root().string()
                  << "' boot --stop\n";
        return 1;
    }
    std::error_code ec;
    std::string payload = fs::current_path(ec).string();
    payload.push_back('\0');
    for (const auto& w : words) {
        payload += w;
        payload.push_back('\0');
    }
    return Exchange(ctx, std::move(link), kCommand, payload);
}

int StartHost(CToolContext& ctx) {
    std::unique_ptr<hostlink::CLink> link;
    if (hostlink::Connect(SocketOf(ctx.Root()), link) == ERROR_SUCCESS) {
        ctx.Err() << "boot: a host already keeps the machine at " << ctx.Root().string()
                  << " up; stop it with: kavmachine --root '" << ctx.Root().string() << "' boot --stop\n";
        return 1;
    }
    fs::path root = fs::absolute(ctx.Root());
    std::string message;
    DWORD rc = hostlink::StartDetached(
        {hostlink::CurrentProgram().string(), "--root", root.string(), "--serve-host"}, LogOf(root),
        &message);
    if (rc != ERROR_SUCCESS) return Failed(ctx, "boot: cannot start the machine's host", rc);
    // The host's report is its last line; what comes before it is what it said while booting.
    size_t last = message.rfind('\n', message.size() >= 2 ? message.size() - 2 : 0);
    size_t start = last == std::string::npos ? 0 : last + 1;
    if (message.compare(start, 6, "ready ") != 0) {
        ctx.Err() << (message.empty() ? "boot: the machine's host ended without booting (see " +
                                            LogOf(root).string() + ")\n"
                                      : message);
        return 1;
    }
    ctx.Err() << message.substr(0, start);
    std::string pid = message.substr(start + 6);
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    ctx.Out() << "machine at " << root.string() << " is up in host process " << pid
              << "; later commands run in it\nstop it with: kavmachine --root '" << root.string()
              << "' boot --stop\n";
    return 0;
}

int StopHost(CToolContext& ctx) {
    std::unique_ptr<hostlink::CLink> link;
    if (hostlink::Connect(SocketOf(ctx.Root()), link) != ERROR_SUCCESS) {
        ctx.Err() << "boot --stop: no host keeps the machine at " << ctx.Root().string() << " up\n";
        return 1;
    }
    int rc = Exchange(ctx, std::move(link), kStop, "");
    return rc;
}
}  // namespace kav::tool
