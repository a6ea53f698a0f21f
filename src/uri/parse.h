// The sign link: parsing, validation and the authorized server hosts.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "comun/error.h"

namespace sellomar::uri {

// The server hosts that one run may contact: the built-in list followed by the
// hosts that the installation added. The added part only grows.
class ListaDeHosts {
 public:
  // Only the built-in hosts (a build setting, handed over by the entry point).
  explicit ListaDeHosts(std::vector<std::string> incorporados);

 private:
  friend std::vector<std::string> HostsAutorizados(const ListaDeHosts& lista);
  friend std::vector<std::string> AgregarHostsAutorizados(ListaDeHosts& lista,
                                                          const std::vector<std::string>& entradas);

  std::vector<std::string> incorporados_;
  std::vector<std::string> agregados_;
  std::unordered_set<std::string> todos_;  // both lists: what adding must skip
};

// The parsed and validated sign link. Every field is text, empty when absent.
struct Params {
  std::string Op;  // "sign" or "batch"
  std::string Ver;
  std::string FileID;
  std::string Manifest;
  std::string RtServlet;
  std::string StServlet;
  std::string SessionID;
  std::string Keystore;

  // Host name of StServlet (no port, no IPv6 brackets) as written; empty when
  // that URL does not parse.
  std::string ServidorHost() const;

  // What names this signing session on this machine: the storage server's
  // scheme, host (lower case) and port (the scheme's default when not
  // written) and the session id. Neither the path of StServlet nor the way
  // it is spelt changes it. Empty when StServlet does not parse.
  std::string ClaveDeSesion() const;

  // The checks of one parsed link, first failure wins.
  Resultado<> validate(const ListaDeHosts& hosts) const;
};

Resultado<Params> Parse(const ListaDeHosts& hosts, std::string_view link);

// The servlet rule for one endpoint; `nombre` only appears in messages.
Resultado<> revisarServlet(const ListaDeHosts& hosts, std::string_view nombre,
                           std::string_view url);
bool isAllowedServletURL(const ListaDeHosts& hosts, std::string_view url);

// The hosts on this machine that may be reached over plain "http": exactly
// "localhost" and "127.0.0.1", the two local entries of the built-in list.
// "::1" is not one of them: no list can hold it (an installation entry may
// not be an IPv6 address), so no link can reach it.
bool EsLocal(std::string_view host);

// The built-in entries followed by the installation-added ones, in order.
std::vector<std::string> HostsAutorizados(const ListaDeHosts& lista);
bool yaEsta(const std::vector<std::string>& lista, std::string_view host);
bool hostValido(std::string_view host);
// Adds the valid, new entries (trimmed, lower-cased); returns those added.
std::vector<std::string> AgregarHostsAutorizados(ListaDeHosts& lista,
                                                 const std::vector<std::string>& entradas);

}  // namespace sellomar::uri
