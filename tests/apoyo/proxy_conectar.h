// A CONNECT proxy on 127.0.0.1 for the tests: it records every tunnel asked
// of it ("host:port" as the client named it) and relays the bytes both ways
// to that port on 127.0.0.1, whatever host was named, so that a server name
// that resolves nowhere still reaches the local test server through it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sellomar::prueba {

// Reads until the end of a request head; false when the peer went away.
inline bool LeerCabeza(int c, std::string& leido) {
  char buf[4096];
  while (leido.find("\r\n\r\n") == std::string::npos) {
    pollfd p{c, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return false;
    const ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) return false;
    leido.append(buf, static_cast<size_t>(n));
  }
  return true;
}

class ProxyConectar {
 public:
  ProxyConectar() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 16) == 0) {
      socklen_t n = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
      puerto_ = ntohs(a.sin_port);
    }
    hilo_ = std::thread([this] { Servir(); });
  }
  ~ProxyConectar() {
    fin_ = true;
    hilo_.join();
    for (auto& t : tuneles_en_curso_) t.join();
    close(fd_);
  }
  ProxyConectar(const ProxyConectar&) = delete;
  ProxyConectar& operator=(const ProxyConectar&) = delete;

  int Puerto() const { return puerto_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(puerto_); }
  std::vector<std::string> Tuneles() const {
    std::lock_guard l(mu_);
    return tuneles_;
  }

 private:
  // Each connection on a thread of its own: a tunnel is relayed until either
  // side closes it.
  void Servir() {
    while (!fin_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      tuneles_en_curso_.emplace_back([this, c] {
        Tunel(c);
        close(c);
      });
    }
  }
  void Tunel(int c) {
    std::string cabeza;
    if (!LeerCabeza(c, cabeza) || !cabeza.starts_with("CONNECT ")) return;
    const std::string destino = cabeza.substr(8, cabeza.find(' ', 8) - 8);
    {
      std::lock_guard l(mu_);
      tuneles_.push_back(destino);
    }
    const auto dos = destino.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(destino.substr(dos + 1))));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);  // every test server is on loopback
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(s);
      return;
    }
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    char buf[16384];
    while (!fin_) {
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      bool cerrado = false;
      for (int k = 0; k < 2; ++k) {
        if (p[k].revents == 0) continue;
        const ssize_t n = recv(p[k].fd, buf, sizeof buf, 0);
        if (n <= 0 || send(p[1 - k].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) {
          cerrado = true;
        }
      }
      if (cerrado) break;
    }
    close(s);
  }

  int fd_ = -1;
  int puerto_ = 0;
  std::thread hilo_;
  std::vector<std::thread> tuneles_en_curso_;  // touched by hilo_ alone until it ends
  std::atomic<bool> fin_{false};
  mutable std::mutex mu_;
  std::vector<std::string> tuneles_;
};

}  // namespace sellomar::prueba
