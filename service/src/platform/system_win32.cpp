#include <windows.h>

#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/system.h"

namespace keycardd::platform {

namespace {

std::string system_message(DWORD code) {
    char text[256] = {};
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, text, sizeof text, nullptr);
    std::string message(text, n);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                                message.back() == ' ' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(code) : message;
}

// Closes a handle when it goes out of scope.
struct Handle {
    HANDLE value = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE h) : value(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (value != INVALID_HANDLE_VALUE && value != nullptr) CloseHandle(value);
        value = INVALID_HANDLE_VALUE;
    }
    bool valid() const { return value != INVALID_HANDLE_VALUE && value != nullptr; }
};

} // namespace

std::filesystem::path default_state_folder() {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path);
    if (result != S_OK) {
        CoTaskMemFree(path);
        throw std::runtime_error("Windows does not say where ProgramData is (error " +
                                 std::to_string(static_cast<long>(result)) + ")");
    }
    std::filesystem::path folder = std::filesystem::path(path) / L"KeycardKit";
    CoTaskMemFree(path);
    return folder;
}

std::filesystem::path default_config_file() {
    return default_state_folder() / L"keycardd.toml";
}

bool create_private_file(const std::filesystem::path& path, std::string_view contents) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            throw std::runtime_error("cannot create the folder of " + path.string() + ": " +
                                     ec.message());
    }
    // Full control for SYSTEM, Administrators and the file's owner (SYSTEM
    // for the service), nothing inherited from the folder: the equivalent of
    // mode 0600.
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)", SDDL_REVISION_1, &descriptor, nullptr))
        throw std::runtime_error("cannot make the access rights of " + path.string() + ": " +
                                 system_message(GetLastError()));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    const DWORD created_error = GetLastError();
    LocalFree(descriptor);
    if (!file.valid()) {
        if (created_error == ERROR_FILE_EXISTS || created_error == ERROR_ALREADY_EXISTS)
            return false;
        throw std::runtime_error("cannot create " + path.string() + ": " +
                                 system_message(created_error));
    }
    DWORD written = 0;
    const bool ok = WriteFile(file.value, contents.data(), static_cast<DWORD>(contents.size()),
                              &written, nullptr) &&
                    written == contents.size() && FlushFileBuffers(file.value);
    file.reset();
    if (!ok) {
        DeleteFileW(path.c_str());
        throw std::runtime_error("cannot write " + path.string());
    }
    return true;
}

void random_bytes(std::span<unsigned char> out) {
    if (BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        throw std::runtime_error("no random bytes from BCryptGenRandom");
}

void set_environment(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
}

bool serial_port_exists(const std::string& port, std::string& device) {
    device = port;
    char target[512];
    return QueryDosDeviceA(port.c_str(), target, sizeof target) != 0;
}

struct FileLock::Handle {
    HANDLE file = INVALID_HANDLE_VALUE;
    ~Handle() {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
};

FileLock::FileLock(const std::filesystem::path& path) : handle_(std::make_unique<Handle>()) {
    // Shared with no one: a second open fails with a sharing violation until
    // this handle closes (also when the process ends).
    handle_->file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_->file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        error_ = code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION
                     ? "another process holds " + path.string()
                     : "cannot lock " + path.string() + ": " + system_message(code);
    }
}

FileLock::~FileLock() = default;

bool FileLock::held() const noexcept {
    return handle_->file != INVALID_HANDLE_VALUE;
}

// stderr (C descriptor 2) is the write end of a pipe; a thread copies what
// arrives to the log file and to the console stderr was before.
struct StderrLog::State {
    Handle file;
    Handle console;
    Handle pipe_read;
    int fd = -1;           // stderr's descriptor, now the pipe's write end
    int saved_stderr = -1; // what it was before
    std::thread copier;
};

StderrLog::StderrLog(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<StderrLog> StderrLog::open(const std::filesystem::path& path, std::string& error) {
    auto state = std::make_unique<State>();
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    // Appends; others may read (and rotate) the file while it is open.
    state->file.value = CreateFileW(path.c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!state->file.valid()) {
        error = "cannot open the log file " + path.string() + ": " + system_message(GetLastError());
        return nullptr;
    }
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    if (console != nullptr && console != INVALID_HANDLE_VALUE &&
        DuplicateHandle(GetCurrentProcess(), console, GetCurrentProcess(), &state->console.value, 0,
                        FALSE, DUPLICATE_SAME_ACCESS) == FALSE)
        state->console.value = INVALID_HANDLE_VALUE;

    if (!state->console.valid()) {
        // No console (a service): the C runtime started with no stream
        // behind stderr (descriptor -2), which freopen cannot reopen. stderr
        // takes over a fresh stream on the log file instead, before anything
        // was written to either (so no buffer is shared).
        state->file.reset();
        std::FILE* log = _wfopen(path.c_str(), L"a");
        if (log == nullptr) {
            error = "cannot open the log file " + path.string() + " for stderr";
            return nullptr;
        }
        std::fflush(stderr);
        *stderr = *log;
        std::setvbuf(stderr, nullptr, _IONBF, 0);
        SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
        error.clear();
        return std::unique_ptr<StderrLog>(new StderrLog(std::move(state)));
    }

    // A console: stderr becomes a pipe, which a thread copies to both.
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
        error = "cannot make a pipe for the log: " + system_message(GetLastError());
        return nullptr;
    }
    state->pipe_read.value = read_end;
    const int write_fd =
        _open_osfhandle(reinterpret_cast<intptr_t>(write_end), _O_WRONLY | _O_BINARY);
    if (write_fd < 0) {
        CloseHandle(write_end);
        error = "cannot attach the log's pipe";
        return nullptr;
    }
    std::fflush(stderr);
    state->fd = _fileno(stderr);
    state->saved_stderr = state->fd >= 0 ? _dup(state->fd) : -1;
    if (state->fd < 0 || _dup2(write_fd, state->fd) != 0) {
        _close(write_fd);
        error = "cannot point stderr at the log";
        return nullptr;
    }
    _close(write_fd);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(state->fd)));

    State* s = state.get();
    s->copier = std::thread([s] {
        char buffer[4096];
        DWORD n = 0;
        // Ends when the last write end closes (the destructor).
        while (ReadFile(s->pipe_read.value, buffer, sizeof buffer, &n, nullptr) && n > 0) {
            DWORD written = 0;
            WriteFile(s->file.value, buffer, n, &written, nullptr);
            if (s->console.valid()) WriteFile(s->console.value, buffer, n, &written, nullptr);
        }
    });
    error.clear();
    return std::unique_ptr<StderrLog>(new StderrLog(std::move(state)));
}

StderrLog::~StderrLog() {
    std::fflush(stderr);
    if (state_->fd < 0) return; // stderr is the file itself
    // Pointing stderr's descriptor back (or closing it) closes the pipe's write end:
    // the copier writes out the rest and ends.
    if (state_->saved_stderr >= 0) {
        _dup2(state_->saved_stderr, state_->fd);
        _close(state_->saved_stderr);
        SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(state_->fd)));
    } else {
        _close(state_->fd);
        SetStdHandle(STD_ERROR_HANDLE, nullptr);
    }
    if (state_->copier.joinable()) state_->copier.join();
}

} // namespace keycardd::platform
