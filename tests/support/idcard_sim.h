#pragma once
// Test support: runs the card-reader service simulator (tools/idcard_sim) on a free loopback port,
// talks to its control paths, and verifies its signatures with the openssl command.

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillor::idcardtest {

inline std::filesystem::path sourceDir()
{
    if (const char* dir = std::getenv("QUILLOR_SOURCE_DIR"); dir && *dir) {
        return dir;
    }
#ifdef QUILLOR_TEST_SOURCE_DIR
    return QUILLOR_TEST_SOURCE_DIR;
#else
    return std::filesystem::current_path();
#endif
}

// A unique scratch folder, removed with the object.
class TempDir {
public:
    TempDir()
    {
        std::string pattern
            = (std::filesystem::temp_directory_path() / "quillor-idcard-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            throw std::runtime_error("mkdtemp failed");
        }
        fPath = pattern;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(fPath, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return fPath; }

private:
    std::filesystem::path fPath;
};

inline void writeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program with an argument vector (no shell); returns its exit status.
inline int runProgram(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when `signatureDer` is a detached CMS signature over exactly `content`, made by a
// certificate that chains to `caPem` (any signer certificate when caPem is empty).
inline bool opensslVerifiesDetached(const std::string& signatureDer, const std::string& content,
    const std::filesystem::path& caPem = {})
{
    TempDir dir;
    writeFile(dir.path() / "sig.der", signatureDer);
    writeFile(dir.path() / "data.bin", content);
    std::vector<std::string> args = {"openssl", "cms", "-verify", "-binary", "-inform", "DER",
        "-in", (dir.path() / "sig.der").string(), "-content", (dir.path() / "data.bin").string(),
        "-out", "/dev/null"};
    if (caPem.empty()) {
        args.push_back("-noverify");
    } else {
        args.insert(args.end(), {"-CAfile", caPem.string(), "-purpose", "any"});
    }
    return runProgram(args) == 0;
}

struct HttpReply {
    long status = 0;
    std::string body;
};

// A plain HTTP request for the control paths of the simulators.
inline HttpReply httpRequest(const std::string& method, const std::string& url,
    const std::string& body = {}, const std::string& contentType = "application/json")
{
    HttpReply reply;
    CURL* h = curl_easy_init();
    if (!h) {
        throw std::runtime_error("curl_easy_init failed");
    }
    curl_slist* headers = curl_slist_append(nullptr, ("Content-Type: " + contentType).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 120L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    if (method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* user) {
            static_cast<std::string*>(user)->append(data, size * count);
            return size * count;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) {
        throw std::runtime_error(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
    }
    return reply;
}

// The simulator as a child process, stopped when the object goes.
class IdCardSimulator {
public:
    explicit IdCardSimulator(const std::string& path = "/sign_kta_cms")
    {
        fCertFile = fDir.path() / "idcard.pem";
        const std::string script = (sourceDir() / "tools/idcard_sim/idcard_sim.py").string();
        std::vector<std::string> args = {
            "python3", script, "--port", "0", "--path", path, "--write-cert", fCertFile.string()};
        int out[2];
        if (pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        const int rc = posix_spawnp(&fPid, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start the card-reader simulator");
        }
        // The first line is "READY <port>"; end of output before it means the start failed.
        std::string line;
        char c = 0;
        while (read(out[0], &c, 1) == 1 && c != '\n') {
            line += c;
        }
        close(out[0]);
        if (line.rfind("READY ", 0) != 0) {
            stop();
            throw std::runtime_error("card-reader simulator did not start: " + line);
        }
        fPort = std::stoi(line.substr(6));
        fPath = path;
    }
    ~IdCardSimulator() { stop(); }
    IdCardSimulator(const IdCardSimulator&) = delete;
    IdCardSimulator& operator=(const IdCardSimulator&) = delete;

    int port() const { return fPort; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(fPort); }
    std::string url() const { return base() + fPath; }
    const std::filesystem::path& certFile() const { return fCertFile; }

    // Replaces the behaviour (see the simulator's help for the keys).
    void configure(const std::string& behaviourJson)
    {
        const auto r = httpRequest("POST", base() + "/__config", behaviourJson);
        if (r.status != 200) {
            throw std::runtime_error("simulator refused its configuration: " + r.body);
        }
    }
    void release() { httpRequest("POST", base() + "/__release", "{}"); }
    void reset() { httpRequest("POST", base() + "/__reset", "{}"); }
    std::string requests() const { return httpRequest("GET", base() + "/__requests").body; }
    std::string stats() const { return httpRequest("GET", base() + "/__stats").body; }

    // Waits until `count` signing requests are being held or worked on; false if that never
    // happens within a generous limit.
    bool waitForInFlight(int count) const
    {
        const std::string wanted = "\"in_flight\": " + std::to_string(count) + ",";
        for (int i = 0; i < 1200; ++i) {
            if (stats().find(wanted) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    void stop()
    {
        if (fPid > 0) {
            kill(fPid, SIGTERM);
            int status = 0;
            while (waitpid(fPid, &status, 0) < 0 && errno == EINTR) { }
            fPid = -1;
        }
    }

    TempDir fDir;
    std::filesystem::path fCertFile;
    std::string fPath;
    pid_t fPid = -1;
    int fPort = 0;
};

} // namespace quillor::idcardtest
