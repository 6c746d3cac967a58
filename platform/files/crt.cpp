// The C runtime's wide file functions over the file API: _wfopen opens through CreateFileW
// (same path model, share modes and faults) and wraps the handle in a stdio stream that keeps
// the Windows text rules: CRLF <-> LF and Ctrl-Z as end of file in text mode, and the
// "ccs=" encodings with their byte-order marks. fgetws/fputws read and write WCHAR text.
#include <cerrno>
#include <cstring>
#include <map>

#include "files/internal.h"

using namespace kav::files;

namespace {

enum class Encoding { Ansi, Utf8, Utf16 };

// One per stream opened by _wfopen. It is the cookie that fopencookie hands back to the four
// Cookie callbacks, and it owns the file handle; CookieClose frees both.
struct CrtStream {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool text = true;
    bool append = false;
    Encoding encoding = Encoding::Ansi;
    bool sawCtrlZ = false;
    // -1 means nothing is held, since a real unit is 0 to 0xFFFF. ReadChar fills it and ReadUnit
    // empties it.
    int pendingUnit = -1;  // a UTF-16 unit read ahead while folding CR LF
};

// Guards only the map. The fields of a CrtStream are read and changed without this lock.
std::mutex g_streamLock;
std::map<FILE*, CrtStream*> g_streams;

// Yields nullptr for a stream that did not come from _wfopen; ReadChar and fputws then treat it as
// UTF-8 text.
CrtStream* StreamOf(FILE* f) {
    std::lock_guard<std::mutex> g(g_streamLock);
    auto it = g_streams.find(f);
    return it == g_streams.end() ? nullptr : it->second;
}

// Tells whether the callbacks may translate single bytes. UTF-16 is excluded because its halves
// can look like control bytes: U+0A0D is stored as 0D 0A and must not be folded. ReadChar and
// fputws handle its line ends by whole units instead.
bool ByteText(const CrtStream& s) {
    return s.text && s.encoding != Encoding::Utf16;
}

ssize_t RawRead(CrtStream& s, char* buf, size_t size) {
    DWORD n = 0;
    // The cap keeps the size within a DWORD. A shorter read than asked for is fine, as stdio calls
    // again for the rest.
    if (!ReadFile(s.handle, buf, static_cast<DWORD>(std::min<size_t>(size, 1 << 30)), &n, nullptr)) {
        errno = EIO;
        return -1;
    }
    return n;
}

// Text mode reads fold CR LF into LF and stop at Ctrl-Z, as the Windows runtime does.
ssize_t CookieRead(void* cookie, char* buf, size_t size) {
    auto& s = *static_cast<CrtStream*>(cookie);
    if (!ByteText(s)) return RawRead(s, buf, size);
    // Once Ctrl-Z has been met, each further read reports end of file until a seek clears the
    // flag.
    if (s.sawCtrlZ) return 0;
    std::string raw(size, '\0');
    ssize_t n = RawRead(s, raw.data(), size);
    if (n <= 0) return n;
    raw.resize(static_cast<size_t>(n));
    // A CR that ends the chunk may have its LF in the next one, so one more byte is read. With
    // size 1 on CR LF, raw holds CR, next is LF, and the caller gets a single LF with both bytes
    // consumed.
    if (raw.back() == '\r') {
        char next;
        if (RawRead(s, &next, 1) == 1) {
            if (next == '\n')
                raw.back() = '\n';
            else {
                // The byte after a lone CR belongs to the next read, so the file pointer steps
                // back over it.
                LARGE_INTEGER back;
                back.QuadPart = -1;
                SetFilePointerEx(s.handle, back, nullptr, FILE_CURRENT);
            }
        }
    }
    size_t out = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        // Text before the Ctrl-Z is still returned. If it is the very first byte, out stays 0 and
        // stdio sees end of file at once.
        if (raw[i] == 0x1A) {
            s.sawCtrlZ = true;
            break;
        }
        // Drops only a CR directly before LF; a lone CR is passed on. The output never outgrows
        // buf, because folding can only shorten it.
        if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
        buf[out++] = raw[i];
    }
    return static_cast<ssize_t>(out);
}

ssize_t CookieWrite(void* cookie, const char* buf, size_t size) {
    auto& s = *static_cast<CrtStream*>(cookie);
    // Append streams move to the end before each write, so an earlier seek or read cannot redirect
    // the output.
    if (s.append) {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        SetFilePointerEx(s.handle, zero, nullptr, FILE_END);
    }
    std::string data;
    const char* p = buf;
    size_t n = size;
    if (ByteText(s)) {
        data.reserve(size + size / 8);
        for (size_t i = 0; i < size; ++i) {
            if (buf[i] == '\n') data += '\r';
            data += buf[i];
        }
        p = data.data();
        n = data.size();
    }
    DWORD written = 0;
    // A partial write counts as failure. The callback then returns 0 rather than -1, as
    // fopencookie expects from a write function.
    if (!WriteFile(s.handle, p, static_cast<DWORD>(n), &written, nullptr) || written != n) {
        errno = GetLastError() == ERROR_DISK_FULL ? ENOSPC : EIO;
        return 0;
    }
    // Reports the caller's byte count, not the expanded one: "ab\n" puts 4 bytes in the file but
    // returns 3. A larger number than size would confuse stdio.
    return static_cast<ssize_t>(size);
}

int CookieSeek(void* cookie, off64_t* offset, int whence) {
    auto& s = *static_cast<CrtStream*>(cookie);
    LARGE_INTEGER d, out;
    d.QuadPart = *offset;
    DWORD method = whence == SEEK_SET ? FILE_BEGIN : whence == SEEK_CUR ? FILE_CURRENT : FILE_END;
    if (!SetFilePointerEx(s.handle, d, &out, method)) {
        errno = EINVAL;
        return -1;
    }
    // Read-ahead state belongs to the old position. Left in place, it would end the next read
    // early or hand out a unit from elsewhere.
    s.sawCtrlZ = false;
    s.pendingUnit = -1;
    *offset = out.QuadPart;
    return 0;
}

// Runs from fclose. The callback gets only the cookie, not the FILE*, so the map is searched by
// value. The entry goes before the delete, so StreamOf cannot return a freed pointer.
int CookieClose(void* cookie) {
    auto* s = static_cast<CrtStream*>(cookie);
    {
        std::lock_guard<std::mutex> g(g_streamLock);
        for (auto it = g_streams.begin(); it != g_streams.end(); ++it)
            if (it->second == s) {
                g_streams.erase(it);
                break;
            }
    }
    BOOL ok = CloseHandle(s->handle);
    delete s;
    return ok ? 0 : EOF;
}

int ErrnoOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            return EACCES;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_DISK_FULL:
            return ENOSPC;
        default:
            return EINVAL;
    }
}

struct Mode {
    bool read = false, write = false, append = false, plus = false, text = true, exclusive = false;
    char kind = 0;
    bool hasCcs = false;
    Encoding encoding = Encoding::Ansi;
};

// Splits the mode at the first comma. "rt, ccs=UTF-8" gives "rt" for the flag loop and "UTF-8" as
// the encoding, after case folding and trimming of spaces. Returns false for an unknown encoding,
// first letter or flag, which _wfopen turns into EINVAL.
bool ParseMode(std::u16string m, Mode& mode) {
    std::u16string ccs;
    size_t comma = m.find(u',');
    if (comma != std::u16string::npos) {
        std::u16string rest = m.substr(comma + 1);
        m = m.substr(0, comma);
        size_t eq = rest.find(u'=');
        if (eq == std::u16string::npos) return false;
        ccs = FoldName(rest.substr(eq + 1));
        while (!ccs.empty() && ccs.back() == u' ') ccs.pop_back();
        while (!ccs.empty() && ccs.front() == u' ') ccs.erase(0, 1);
        mode.hasCcs = true;
        if (ccs == u"UTF-8")
            mode.encoding = Encoding::Utf8;
        else if (ccs == u"UTF-16LE" || ccs == u"UNICODE")
            mode.encoding = Encoding::Utf16;
        else if (ccs != u"ANSI")
            return false;
    }
    if (m.empty()) return false;
    mode.kind = static_cast<char>(m[0]);
    if (mode.kind != 'r' && mode.kind != 'w' && mode.kind != 'a') return false;
    // If both b and t appear, the later one wins. The letters from N to n and the space are
    // accepted without effect.
    for (size_t i = 1; i < m.size(); ++i) {
        switch (m[i]) {
            case u'+':
                mode.plus = true;
                break;
            case u'b':
                mode.text = false;
                break;
            case u't':
                mode.text = true;
                break;
            case u'x':
                mode.exclusive = true;
                break;
            case u'N':
            case u'S':
            case u'R':
            case u'T':
            case u'D':
            case u'c':
            case u'n':
            case u' ':
                break;
            default:
                return false;
        }
    }
    mode.read = mode.kind == 'r' || mode.plus;
    mode.write = mode.kind != 'r' || mode.plus;
    mode.append = mode.kind == 'a';
    return true;
}

// With a ccs= encoding, an existing file's byte-order mark decides; a new file gets one.
void HandleBom(CrtStream& s, const Mode& mode) {
    // Needs an explicit Unicode ccs= and text mode; otherwise the bytes of the file are left for
    // the caller to see.
    if (!mode.hasCcs || mode.encoding == Encoding::Ansi || !s.text) return;
    LARGE_INTEGER size;
    GetFileSizeEx(s.handle, &size);
    if (size.QuadPart == 0 && mode.write) {
        const char* bom = s.encoding == Encoding::Utf16 ? "\xFF\xFE" : "\xEF\xBB\xBF";
        DWORD n;
        WriteFile(s.handle, bom, s.encoding == Encoding::Utf16 ? 2 : 3, &n, nullptr);
        return;
    }
    unsigned char head[3] = {};
    DWORD n = 0;
    ReadFile(s.handle, head, 3, &n, nullptr);
    LARGE_INTEGER pos;
    // The mark overrides the requested encoding: opening an FF FE file with ccs=UTF-8 reads it as
    // UTF-16. The pointer ends up just past the mark, or back at 0 when there is none, because the
    // probe has moved it.
    if (n >= 2 && head[0] == 0xFF && head[1] == 0xFE) {
        s.encoding = Encoding::Utf16;
        pos.QuadPart = 2;
    } else if (n == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
        s.encoding = Encoding::Utf8;
        pos.QuadPart = 3;
    } else {
        pos.QuadPart = 0;
    }
    SetFilePointerEx(s.handle, pos, nullptr, FILE_BEGIN);
}

// Joins two bytes, low one first: 41 00 becomes 0x0041. An odd byte left at the end of the file is
// dropped and reported as end.
int ReadUnit(FILE* f, CrtStream* s) {
    if (s && s->pendingUnit >= 0) {
        int u = s->pendingUnit;
        s->pendingUnit = -1;
        return u;
    }
    int lo = std::fgetc(f);
    if (lo == EOF) return -1;
    int hi = std::fgetc(f);
    if (hi == EOF) return -1;
    return lo | (hi << 8);
}

// One character of text as the stream's encoding gives it; -1 at end.
int ReadChar(FILE* f, CrtStream* s, std::u16string& extra) {
    Encoding enc = s ? s->encoding : Encoding::Utf8;
    bool text = s ? s->text : true;
    if (!text || enc == Encoding::Utf16) {
        // Binary streams also read two bytes per character, but without folding line ends.
        int u = ReadUnit(f, s);
        if (u < 0) return -1;
        if (text && u == u'\r') {
            // A unit that is not LF is kept for the next call. For CR CR LF, the first call
            // returns CR and holds the second; the next call takes that CR, finds LF and returns
            // LF.
            int next = ReadUnit(f, s);
            if (next == u'\n') return u'\n';
            if (next >= 0 && s) s->pendingUnit = next;
        }
        return u;
    }
    int b = std::fgetc(f);
    if (b == EOF) return -1;
    if (enc == Encoding::Ansi) return AnsiToWide(std::string(1, static_cast<char>(b)))[0];
    std::string seq(1, static_cast<char>(b));
    // The lead byte gives the number of bytes to follow: E2 needs 2, as in E2 82 AC for U+20AC.
    // ASCII and stray continuation bytes need none.
    int more = (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 0;
    for (int i = 0; i < more; ++i) {
        int c = std::fgetc(f);
        if (c == EOF) break;
        seq += static_cast<char>(c);
    }
    std::u16string w = FromUtf8(seq);
    // A four-byte sequence becomes a surrogate pair. The first half is returned and the second
    // goes to the caller through extra.
    if (w.size() > 1) extra = w.substr(1);
    return w.empty() ? 0xFFFD : w[0];
}

}  // namespace

FILE* _wfopen(const WCHAR* filename, const WCHAR* mode) {
    Mode m;
    if (!filename || !mode || !ParseMode(mode, m)) {
        errno = EINVAL;
        return nullptr;
    }
    DWORD access = (m.read ? GENERIC_READ : 0) | (m.write ? GENERIC_WRITE : 0);
    // The x flag matters only with w, where an existing file makes the open fail instead of being
    // emptied.
    DWORD disposition = m.kind == 'r'   ? OPEN_EXISTING
                        : m.kind == 'w' ? (m.exclusive ? CREATE_NEW : CREATE_ALWAYS)
                                        : OPEN_ALWAYS;
    HANDLE h = CreateFileW(filename, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = ErrnoOf(GetLastError());
        return nullptr;
    }
    auto* s = new CrtStream;
    s->handle = h;
    s->text = m.text;
    s->append = m.append;
    s->encoding = m.encoding;
    // Works on the bare handle, so it must come before stdio starts buffering. It also moves the
    // pointer, which is why the append seek follows it.
    HandleBom(*s, m);
    if (m.append) {
        LARGE_INTEGER zero;
        zero.QuadPart = 0;
        SetFilePointerEx(h, zero, nullptr, FILE_END);
    }
    cookie_io_functions_t io = {CookieRead, CookieWrite, CookieSeek, CookieClose};
    // This mode only tells stdio which directions to allow. Truncation was settled by the
    // disposition above, and appending is done in CookieWrite, so neither needs a host "a".
    const char* hostMode = m.read && m.write ? "r+" : m.write ? "w" : "r";
    // On success the stream owns s and its handle; on failure no callback will run, so both are
    // released here.
    FILE* f = fopencookie(s, hostMode, io);
    if (!f) {
        CloseHandle(h);
        delete s;
        errno = ENOMEM;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(g_streamLock);
    g_streams[f] = s;
    return f;
}

// Stores at most numChars - 1 units plus the terminator, and keeps the LF that ends a line. At end
// of file with nothing read it returns nullptr and leaves str untouched.
WCHAR* fgetws(WCHAR* str, int numChars, FILE* stream) {
    if (!str || numChars <= 0 || !stream) return nullptr;
    CrtStream* s = StreamOf(stream);
    int n = 0;
    std::u16string extra;
    while (n < numChars - 1) {
        // Leftover units go out before more input is read, so the second half of a surrogate pair
        // directly follows the first.
        if (!extra.empty()) {
            str[n++] = extra[0];
            extra.erase(0, 1);
            continue;
        }
        int c = ReadChar(stream, s, extra);
        if (c < 0) break;
        str[n++] = static_cast<WCHAR>(c);
        if (c == u'\n') break;
    }
    if (n == 0) return nullptr;
    str[n] = 0;
    return str;
}

int fputws(const WCHAR* str, FILE* stream) {
    if (!str || !stream) return -1;
    CrtStream* s = StreamOf(stream);
    std::u16string text(str);
    Encoding enc = s ? s->encoding : Encoding::Utf8;
    bool isText = s ? s->text : true;
    std::string bytes;
    if (!isText || enc == Encoding::Utf16) {
        std::u16string units;
        for (char16_t c : text) {
            // CookieWrite does not translate UTF-16, so the CR is added here. The other branch
            // leaves LF alone, since CookieWrite adds the CR there and doing both would double it.
            if (isText && c == u'\n') units += u'\r';
            units += c;
        }
        bytes.assign(reinterpret_cast<const char*>(units.data()), units.size() * 2);
    } else {
        bytes = enc == Encoding::Ansi ? WideToAnsi(text) : ToUtf8(text);
    }
    // Success means stdio accepted the bytes. They may still be buffered, so a disk error can
    // surface later, at fflush or fclose.
    return std::fwrite(bytes.data(), 1, bytes.size(), stream) == bytes.size() ? 0 : -1;
}
