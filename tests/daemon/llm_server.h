// A stand-in language-model server for the extraction tests: python3's
// http.server on 127.0.0.1 serving the canned reply in <dir>/reply, encoded
// as the request path says (/plain, /chunked, /gzip, /gzip-chunked,
// /deflate, /zstd from <dir>/reply.zst, /status500, /redirect, /hang,
// /bomb: the reply gzipped with 17 MiB of trailing blanks, /padded: 15 MiB).
// It records the last request in <dir>/last_head and <dir>/last_body and
// appends one "x" per request to <dir>/count. Optionally TLS with a test CA
// made by openssl. The server stops itself after two minutes at the latest.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vantrel::testing::llm {

inline constexpr const char* kServerScript = R"PY(
import gzip, http.server, os, ssl, sys, threading, time, zlib

root = sys.argv[1]
cert = sys.argv[2] if len(sys.argv) > 3 else None
key = sys.argv[3] if len(sys.argv) > 3 else None

def path(name):
    return os.path.join(root, name)

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0')))
        with open(path('last_body'), 'wb') as f:
            f.write(body)
        with open(path('last_head'), 'w') as f:
            f.write(self.command + ' ' + self.path + '\n')
            for k, v in self.headers.items():
                f.write(k.lower() + ': ' + v + '\n')
        with open(path('count'), 'a') as f:
            f.write('x')
        mode = self.path.strip('/')
        if mode == 'hang':
            time.sleep(60)
            return
        with open(path('reply'), 'rb') as f:
            data = f.read()
        status, extra = 200, []
        if mode == 'status500':
            status = 500
        elif mode == 'redirect':
            status, extra = 302, [('Location', '/plain')]
        elif mode in ('gzip', 'gzip-chunked'):
            data, extra = gzip.compress(data), [('Content-Encoding', 'gzip')]
        elif mode == 'deflate':
            data, extra = zlib.compress(data), [('Content-Encoding', 'deflate')]
        elif mode == 'zstd':
            with open(path('reply.zst'), 'rb') as f:
                data = f.read()
            extra = [('Content-Encoding', 'zstd')]
        elif mode == 'bomb':
            data, extra = gzip.compress(data + b' ' * (17 << 20), 1), [('Content-Encoding', 'gzip')]
        elif mode == 'padded':
            data, extra = gzip.compress(data + b' ' * (15 << 20), 1), [('Content-Encoding', 'gzip')]
        chunked = mode in ('chunked', 'gzip-chunked')
        self.send_response(status)
        self.send_header('Content-Type', 'application/json')
        for k, v in extra:
            self.send_header(k, v)
        if chunked:
            self.send_header('Transfer-Encoding', 'chunked')
        else:
            self.send_header('Content-Length', str(len(data)))
        self.send_header('Connection', 'close')
        self.end_headers()
        if chunked:
            for i in range(0, len(data), 7):
                part = data[i:i + 7]
                self.wfile.write(b'%x\r\n' % len(part) + part + b'\r\n')
            self.wfile.write(b'0\r\n\r\n')
        else:
            self.wfile.write(data)
        self.close_connection = True

srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
srv.daemon_threads = True
if cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
threading.Timer(120, lambda: os._exit(0)).start()
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

inline std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void writeAll(const std::string& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

/// Runs a command line quietly; true when it exits 0.
inline bool sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

inline bool haveTool(const std::string& name) { return sh("command -v " + name); }

/// The system's python3 when there is one: a version manager's shim on PATH
/// can take a second to start.
inline std::string python() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }
inline bool havePython() { return haveTool(python()); }

/// The test CA and a server certificate for 127.0.0.1 signed by it.
struct TestCa {
  std::string ca_cert, server_cert, server_key;
};

inline std::optional<TestCa> makeTestCa(const std::string& dir) {
  if (!haveTool("openssl")) return std::nullopt;
  TestCa ca{dir + "/ca.pem", dir + "/srv.pem", dir + "/srv.key"};
  writeAll(dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  bool ok = sh("cd " + dir + " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=vantrel-test-ca") &&
            sh("cd " + dir + " && openssl req" + ec + " -keyout srv.key -out srv.csr -subj /CN=127.0.0.1") &&
            sh("cd " + dir + " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
               " -out srv.pem -days 2 -extfile ext.cnf");
  if (!ok) return std::nullopt;
  return ca;
}

/// One running server; killed (by its own pid) and reaped on destruction.
struct Server {
  pid_t pid = -1;
  int port = 0;
  std::string dir;

  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { stop(); }

  /// Starts python3 on the script; false when it did not report a port.
  bool start(const std::string& root, const std::optional<TestCa>& tls = std::nullopt) {
    dir = root;
    writeAll(dir + "/server.py", kServerScript);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = {python(), dir + "/server.py", dir};
    if (tls) {
      args.push_back(tls->server_cert);
      args.push_back(tls->server_key);
    }
    pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(out[1], 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char ch;
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) > 0 && ::read(out[0], &ch, 1) == 1)
      line.push_back(ch);
    ::close(out[0]);
    port = std::atoi(line.c_str());
    return port > 0;
  }

  std::string url(const std::string& mode, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + "/" + mode;
  }

  void setReply(const std::string& body) const { writeAll(dir + "/reply", body); }
  std::string lastHead() const { return readAll(dir + "/last_head"); }
  std::string lastBody() const { return readAll(dir + "/last_body"); }
  size_t requests() const { return readAll(dir + "/count").size(); }

  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

/// A reply body whose "response" holds the given candidate list text.
inline std::string replyWith(const std::string& list_json) {
  std::string escaped;
  for (char c : list_json) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return R"({"model":"llama3.2","created_at":"2024-01-01T00:00:00Z","response":")" + escaped +
         R"(","done":true,"context":[1,2,3]})";
}

}  // namespace vantrel::testing::llm
