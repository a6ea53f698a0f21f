// Helpers of the server-backed storage tests: the local servlet server set up
// for a test, a raw TCP listener for the faults that server cannot show, and
// the DER of a certificate.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "comun/base64.h"
#include "comun/bytes.h"
#include "servidor/servidor.h"
#include "storage/client.h"

namespace sellomar::storage::prueba_red {

inline std::string CA() { return SELLOMAR_TESTCA_DIR "/ca.pem"; }

// A client that trusts only the test CA; no redirect rule, the usual limits.
inline Cliente ClienteDeCA() {
  Cliente c;
  c.transporte = TransporteCurl(CA());
  return c;
}

inline prueba::Opciones OpcionesTLS(const std::string& nombre = "servidor") {
  prueba::Opciones o;
  o.tls = true;
  o.cert = std::string(SELLOMAR_TESTCA_DIR "/") + nombre + ".pem";
  o.clave = std::string(SELLOMAR_TESTCA_DIR "/") + nombre + ".key";
  return o;
}

// The DER bytes of a PEM certificate file.
inline Bytes DERDe(const std::string& archivoPEM) {
  std::ifstream f(archivoPEM);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string pem = ss.str();
  const auto a = pem.find("-----BEGIN CERTIFICATE-----");
  const auto b = pem.find("-----END CERTIFICATE-----");
  if (a == std::string::npos || b == std::string::npos) return {};
  const auto inicio = pem.find('\n', a) + 1;
  auto der = base64::Decodificar(pem.substr(inicio, b - inicio), base64::Alfabeto::Estandar, true);
  return der ? *der : Bytes{};
}

// Every request in a journal carries both version headers, once each.
inline void VerificarHeadersDeVersion(const std::vector<prueba::Peticion>& diario) {
  for (const auto& p : diario) {
    int ua = 0, ver = 0;
    for (const auto& [n, v] : p.headers) {
      std::string baja;
      for (char c : n) baja += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (baja == "user-agent") {
        ++ua;
        EXPECT_EQ(v, "Sellomar/1.8.0") << p.objetivo;
      }
      if (baja == "x-sellomar-version") {
        ++ver;
        EXPECT_EQ(v, "1.8.0") << p.objetivo;
      }
    }
    EXPECT_EQ(ua, 1) << p.metodo << " " << p.objetivo;
    EXPECT_EQ(ver, 1) << p.metodo << " " << p.objetivo;
  }
}

// A TCP listener on 127.0.0.1 that either never answers, or answers one
// request with an endless body and counts what it managed to send.
class Crudo {
 public:
  enum class Modo { Silencio, CuerpoSinFin };

  explicit Crudo(Modo m) : modo_(m) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int uno = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &uno, sizeof uno);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) return;
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    puerto_ = ntohs(a.sin_port);
    hilo_ = std::thread([this] { Servir(); });
  }
  ~Crudo() {
    fin_ = true;
    if (hilo_.joinable()) hilo_.join();
    for (int c : clientes_) close(c);
    close(fd_);
  }
  int Puerto() const { return puerto_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(puerto_) + "/rt"; }
  uint64_t Enviados() const { return enviados_; }
  int Aceptadas() const { return aceptadas_; }

 private:
  void Servir() {
    while (!fin_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++aceptadas_;
      clientes_.push_back(c);
      if (modo_ == Modo::CuerpoSinFin) Inundar(c);
    }
  }
  void Inundar(int c) {
    // Reads the request head, then sends a 1 GiB answer until the peer stops reading.
    std::string pedido;
    char buf[4096];
    while (pedido.find("\r\n\r\n") == std::string::npos && !fin_) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      pedido.append(buf, static_cast<size_t>(n));
    }
    const std::string cabeza =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 1073741824\r\n\r\n";
    if (send(c, cabeza.data(), cabeza.size(), MSG_NOSIGNAL) < 0) return;
    const std::string bloque(64 * 1024, 'A');
    while (!fin_ && enviados_ < (1ull << 30)) {
      pollfd p{c, POLLOUT, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = send(c, bloque.data(), bloque.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      enviados_ += static_cast<uint64_t>(n);
    }
  }

  Modo modo_;
  int fd_ = -1;
  int puerto_ = 0;
  std::thread hilo_;
  std::vector<int> clientes_;
  std::atomic<bool> fin_{false};
  std::atomic<uint64_t> enviados_{0};
  std::atomic<int> aceptadas_{0};
};

}  // namespace sellomar::storage::prueba_red
