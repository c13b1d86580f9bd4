#include "lmWebServer.h"

#include <httplib.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "lmRestAPI.h"
#include "qnLogFile.h"
#include "qnStreams.h"
#include "qnThreadSafety.h"
#include "qnThreads.h"
#include "qnTools.h"
#include "qnVersionInfo.h"

namespace {

// Connections accepted but not yet taken by a worker; beyond this the listener stops accepting, so that a
// flood of connections waits in the system's backlog instead of in our memory.
constexpr size_t MaxQueuedConnections = 256;

// The workers: a fixed number of threads taking accepted connections in order.
//
// Thread safety: enqueue runs on the listening thread, the workers take jobs; FLock guards the queue and
// FShutdown.
class TBoundedWorkerPool : public httplib::TaskQueue {
 public:
  explicit TBoundedWorkerPool(size_t Count) {
    for (size_t I = 0; I < Count; ++I) FThreads.emplace_back([this] { Work(); });
  }

  void enqueue(std::function<void()> Job) override {
    TMutexLock Guard(FLock);
    while (FJobs.size() >= MaxQueuedConnections && !FShutdown) Guard.Wait(FRoom);
    FJobs.push_back(std::move(Job));
    FWake.notify_one();
  }

  void shutdown() override {
    {
      TLockGuard Guard(FLock);
      FShutdown = true;
      FWake.notify_all();
      FRoom.notify_all();
    }
    for (auto& Thread : FThreads) Thread.join();
  }

 private:
  void Work() {
    for (;;) {
      std::function<void()> Job;
      {
        TMutexLock Guard(FLock);
        while (FJobs.empty() && !FShutdown) Guard.Wait(FWake);
        // Connections already accepted are still served, so that none is left without an answer.
        if (FJobs.empty()) return;
        Job = std::move(FJobs.front());
        FJobs.pop_front();
        FRoom.notify_one();
      }
      Job();
    }
  }

  TMutex FLock;
  std::condition_variable FWake;
  std::condition_variable FRoom;
  std::deque<std::function<void()>> FJobs GUARDED_BY(FLock);
  bool FShutdown GUARDED_BY(FLock) = false;
  std::vector<std::thread> FThreads;
};

// When the request being answered on this worker began.
thread_local std::chrono::steady_clock::time_point RequestStart;

// Why the PEM certificate and key cannot serve HTTPS, naming the file; empty when they can.
std::string CheckCertificate(const std::string& CertificateFile, const std::string& KeyFile) {
  if (CertificateFile.empty() || KeyFile.empty())
    return "no HTTPS certificate and private key are set (HTTPCertificateFile, HTTPPrivateKeyFile)";
  std::unique_ptr<FILE, int (*)(FILE*)> CertIn(std::fopen(CertificateFile.c_str(), "rb"), &std::fclose);
  if (!CertIn) return "the HTTPS certificate " + CertificateFile + " cannot be read";
  std::unique_ptr<X509, void (*)(X509*)> Cert(PEM_read_X509(CertIn.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!Cert) return "the HTTPS certificate " + CertificateFile + " is not a PEM certificate";
  std::unique_ptr<FILE, int (*)(FILE*)> KeyIn(std::fopen(KeyFile.c_str(), "rb"), &std::fclose);
  if (!KeyIn) return "the HTTPS private key " + KeyFile + " cannot be read";
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> Key(PEM_read_PrivateKey(KeyIn.get(), nullptr, nullptr, nullptr),
                                                     &EVP_PKEY_free);
  if (!Key) return "the HTTPS private key " + KeyFile + " is not a PEM private key";
  if (X509_check_private_key(Cert.get(), Key.get()) != 1)
    return "the HTTPS private key " + KeyFile + " does not belong to the certificate " + CertificateFile;
  return {};
}

std::string CertificateProblem(const std::string& CertificateFile, const std::string& KeyFile) {
  std::string Problem = CheckCertificate(CertificateFile, KeyFile);
  // The failed reads leave their errors queued on this thread, where a later TLS call would find them.
  ERR_clear_error();
  return Problem;
}

}  // namespace

TlmWebServer::TlmWebServer(TVidarcServer& PluginServer, const std::string& LogFolder)
    : FPluginServer(PluginServer), FRestServer(std::make_unique<TRestAPI>(PluginServer)) {
  const std::string Version = VersionText("v");
  FLog = std::make_unique<TqnLogFile>(LogFolder, "WebLog", Version, lrDaily, 31, 0, "WebLog");
  FLog->WaitForStart();
  // Copied to the same syslog server as the server's own log, where operators collect every log of the
  // process.
  FLog->SetForwarder(LogForwarder());
  FLog->Log("*** Started Lumora Vidarc " + Version, true, ilInfo, 1);
}

TlmWebServer::~TlmWebServer() { Stop(); }

bool TlmWebServer::Start() {
  Stop();
  LogMsg("Starting webserver on port " + std::to_string(FPort));
  FLog->Log("Starting webserver on port " + std::to_string(FPort));
  try {
    if (FSSL) {
      // A missing or unusable key or certificate keeps the interface off; the packet server runs on.
      const std::string Problem = CertificateProblem(FCertificateFile, FPrivateKeyFile);
      if (!Problem.empty()) {
        const std::string Text = "Failed initializing webserver: " + Problem;
        LogMsg(Text, ilError);
        FLog->Log(Text, true, ilError);
        return false;
      }
      FWebServer = std::make_unique<httplib::SSLServer>(FCertificateFile.c_str(), FPrivateKeyFile.c_str());
    } else {
      FWebServer = std::make_unique<httplib::Server>();
    }
    if (!FWebServer->is_valid()) {
      FWebServer.reset();
      LogMsg("Failed initializing webserver", ilError);
      FLog->Log("Failed initializing webserver", true, ilError);
      return false;
    }
    httplib::Server& Server = *FWebServer;
    Server.new_task_queue = [] { return new TBoundedWorkerPool(WorkerCount); };
    Server.set_tcp_nodelay(true);
    // Only GET and DELETE are served, and neither has a body worth more than this.
    Server.set_payload_max_length(64 * 1024);
    Server.set_read_timeout(10, 0);
    Server.set_write_timeout(30, 0);
    Server.set_keep_alive_timeout(5);
    Server.set_keep_alive_max_count(1000);
    Server.set_pre_routing_handler([this](const httplib::Request& Request, httplib::Response& Response) {
      RequestStart = std::chrono::steady_clock::now();
      FRestServer->Handle(Request, Response);
      return httplib::Server::HandlerResponse::Handled;
    });
    Server.set_logger([this](const httplib::Request& Request, const httplib::Response& Response) {
      const double Ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - RequestStart).count();
      char Length[32];
      // A file is streamed: its length is the provider's, the body stays empty.
      const size_t BodyLength = Response.body.empty() ? Response.content_length_ : Response.body.size();
      std::snprintf(Length, sizeof Length, "%-6zu", BodyLength);
      char Time[32];
      std::snprintf(Time, sizeof Time, "%.1f", Ms);
      const std::string Type = Response.get_header_value("Content-Type");
      LogRequest(Request.remote_addr + "\t" + std::to_string(Response.status) + "\t" + Length + "\t" + Type +
                     "\t" + Time + "\t" + Request.target,
                 Response.status, Response.body);
    });
    // The library listens with a backlog of 5, which drops the connections of a burst of clients (they come
    // back a second later): the listening socket is noted here and given the system's backlog once bound.
    int ListenSocket = -1;
    // SO_REUSEADDR only: the library's own choice, SO_REUSEPORT, would let another program bind the same
    // port and take a share of the connections.
    Server.set_socket_options([&ListenSocket](int Socket) {
      int Yes = 1;
      ::setsockopt(Socket, SOL_SOCKET, SO_REUSEADDR, &Yes, sizeof(Yes));
      ListenSocket = Socket;
    });
    const int Bound = FPort == 0 ? Server.bind_to_any_port("0.0.0.0") : (Server.bind_to_port("0.0.0.0", FPort)
                                                                             ? FPort
                                                                             : -1);
    if (Bound > 0 && ListenSocket >= 0) ::listen(ListenSocket, SOMAXCONN);
    if (Bound <= 0) {
      FWebServer.reset();
      const std::string Text = "Failed starting webserver: port " + std::to_string(FPort) + " cannot be bound";
      LogMsg(Text, ilError);
      FLog->Log(Text, true, ilError);
      return false;
    }
    FBoundPort = static_cast<uint16_t>(Bound);
    FListener = std::thread([&Server] {
      TqnThread::NameCurrentThread("WebServer");
      Server.listen_after_bind();
    });
    FIsRunning = true;
    return true;
  } catch (const std::exception& E) {
    FWebServer.reset();
    LogMsg(std::string("Failed starting webserver: ") + E.what(), ilError);
    FLog->Log(std::string("Failed starting webserver: ") + E.what(), true, ilError);
    return false;
  }
}

void TlmWebServer::Stop() {
  if (FWebServer) {
    LogMsg("Stopping webserver");
    FLog->Log("Stopping webserver");
    FWebServer->stop();
    if (FListener.joinable()) FListener.join();
    FWebServer.reset();
  }
  FBoundPort = 0;
  FIsRunning = false;
}

void TlmWebServer::LogRequest(const std::string& Line, int Status, const std::string& Body) {
  if (Status == 400) {
    TMemoryStream Attached(Body);
    FLog->Log(Line, Attached, false);
  } else {
    // Successes are written as they come; anything else at once.
    FLog->Log(Line, Status != 200);
  }
}
