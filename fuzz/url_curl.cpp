// Differential fuzz target: every endpoint URL the link validator accepts is
// split by libcurl's URL parser (the one that will carry the request) into
// the same scheme, host and port. A disagreement would let a link name one
// authorized host while the request goes to another.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hosts_prueba.h"
#include "uri/parse.h"
#include "url.h"

namespace {

void Exigir(bool condicion) {
  if (!condicion) std::abort();
}

// One part of a URL as curl sees it; empty when curl has none.
std::string Parte(CURLU* u, CURLUPart parte) {
  char* valor = nullptr;
  if (curl_url_get(u, parte, &valor, 0) != CURLUE_OK) return "";
  std::string s = valor;
  curl_free(valor);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* datos, size_t tamanio) {
  using namespace sellomar::uri;
  const ListaDeHosts& hosts = sellomar::fuzz::HostsDePrueba();

  const std::string texto(reinterpret_cast<const char*>(datos), tamanio);
  if (!isAllowedServletURL(hosts, texto)) return 0;
  auto nuestra = PartirURL(texto);
  Exigir(nuestra.has_value());

  CURLU* u = curl_url();
  Exigir(u != nullptr);
  // Parsed as a transfer's URL is (the transport keeps paths as written).
  Exigir(curl_url_set(u, CURLUPART_URL, texto.c_str(),
                      CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) == CURLUE_OK);
  const std::string esquema = Parte(u, CURLUPART_SCHEME);
  std::string host = Parte(u, CURLUPART_HOST);
  const std::string puerto = Parte(u, CURLUPART_PORT);
  curl_url_cleanup(u);

  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  Exigir(esquema == nuestra->esquema);
  Exigir(host == nuestra->host);
  // The same port number (curl writes "0088" as 88); none written on both sides.
  Exigir(puerto.empty() == nuestra->puerto.empty());
  if (!puerto.empty()) Exigir(std::stoul(puerto) == std::stoul(nuestra->puerto));
  return 0;
}
