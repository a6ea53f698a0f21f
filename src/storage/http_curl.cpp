// The platform's transport over libcurl: one request, one answer, no redirect
// followed. One easy handle serves the whole process, so that connections and
// TLS sessions are reused between exchanges.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "storage/transporte.h"

namespace sellomar::storage {
namespace {

// The process's one handle. Created on the first exchange and kept until the
// process ends (never destroyed, so that no exit handler can run after the TLS
// library was torn down); exchanges take turns on it.
struct Manija {
  std::mutex uso;
  CURL* easy = nullptr;
};

Manija& manija() {
  static Manija* m = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* nueva = new Manija;
    nueva->easy = curl_easy_init();
    return nueva;
  }();
  return *m;
}

struct Lectura {
  const PeticionHTTP* peticion;
  CURL* easy;
  RespuestaHTTP respuesta;
  bool cortado404 = false;
  bool cabecerasCompletas = false;  // the blank line that ends the last header block came
};

size_t alLeerCabecera(char* datos, size_t, size_t n, void* usuario) {
  auto* l = static_cast<Lectura*>(usuario);
  const std::string_view linea(datos, n);
  if (linea.starts_with("HTTP/")) l->cabecerasCompletas = false;  // a new block (1xx, redirect)
  if (linea == "\r\n" || linea == "\n") l->cabecerasCompletas = true;
  return n;
}

size_t alLeer(char* datos, size_t, size_t n, void* usuario) {
  auto* l = static_cast<Lectura*>(usuario);
  long estado = 0;
  curl_easy_getinfo(l->easy, CURLINFO_RESPONSE_CODE, &estado);
  if (estado == 404 && l->peticion->cortarEn404) {
    l->cortado404 = true;
    return 0;  // ends the transfer: the body is not wanted
  }
  if (esRedireccion(estado)) {
    // The body of a redirect that will be followed is dropped; a redirect
    // status without a target is an answer like any other.
    char* destino = nullptr;
    if (curl_easy_getinfo(l->easy, CURLINFO_REDIRECT_URL, &destino) == CURLE_OK &&
        destino != nullptr && *destino != '\0') {
      return n;
    }
  }
  std::string& cuerpo = l->respuesta.cuerpo;
  if (n > l->peticion->maxCuerpo - cuerpo.size()) {
    cuerpo.append(datos, l->peticion->maxCuerpo - cuerpo.size());
    l->respuesta.excedido = true;
    return 0;  // ends the transfer: memory stays bounded whatever is sent
  }
  cuerpo.append(datos, n);
  return n;
}

Error errorDeCurl(CURLcode rc, const char* detalle) {
  std::string m = curl_easy_strerror(rc);
  if (detalle != nullptr && *detalle != '\0') {
    std::string d = detalle;
    while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
    m += ": " + d;
  }
  return Error(std::move(m));
}

struct ListaHeaders {
  curl_slist* lista = nullptr;
  ListaHeaders() = default;
  ListaHeaders(const ListaHeaders&) = delete;
  ListaHeaders& operator=(const ListaHeaders&) = delete;
  ~ListaHeaders() { curl_slist_free_all(lista); }
  bool Agregar(const std::string& linea) {
    curl_slist* nueva = curl_slist_append(lista, linea.c_str());
    if (nueva == nullptr) return false;
    lista = nueva;
    return true;
  }
};

Resultado<RespuestaHTTP> enviar(const std::string& ca, const PeticionHTTP& p) {
  const auto resta = std::chrono::ceil<std::chrono::milliseconds>(
      p.fin - std::chrono::steady_clock::now());
  if (resta.count() <= 0) return Fallo("se acabó el tiempo del intercambio");

  Manija& m = manija();
  std::lock_guard uso(m.uso);
  CURL* h = m.easy;
  if (h == nullptr) return Fallo("no se pudo crear el cliente HTTP");
  curl_easy_reset(h);

  char detalle[CURL_ERROR_SIZE] = {0};
  Lectura lectura{&p, h, {}, false, false};
  ListaHeaders headers;
  for (const auto& [nombre, valor] : p.headers) {
    if (!headers.Agregar(std::string(nombre).append(": ").append(valor))) {
      return Fallo("sin memoria para los headers");
    }
  }
  // No "Expect: 100-continue" handshake before the form.
  if (!headers.Agregar("Expect:")) return Fallo("sin memoria para los headers");

  const long limite = static_cast<long>(resta.count());
  const long conexion = static_cast<long>(p.limiteConexion.count());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detalle);
  curl_easy_setopt(h, CURLOPT_URL, p.url.c_str());
  // The endpoint's path goes out as written: no dot segments resolved.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limite);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::min(conexion, limite));
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  if (p.metodo == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(p.cuerpo.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, p.cuerpo.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.lista);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, alLeer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &lectura);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, alLeerCabecera);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &lectura);

  const CURLcode rc = curl_easy_perform(h);

  RespuestaHTTP& r = lectura.respuesta;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.estado);
  if (esRedireccion(r.estado)) {
    char* destino = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &destino) == CURLE_OK && destino != nullptr) {
      r.ubicacion = destino;
    }
  }
  // Nothing of the request may outlive it on the shared handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);

  // An answer whose header block was cut is no answer at all, whatever curl
  // made of the part that came.
  if (r.estado != 0 && !lectura.cabecerasCompletas && !lectura.cortado404) {
    if (rc != CURLE_OK) return Fallo(errorDeCurl(rc, detalle));
    return Fallo("la conexión se cortó en medio de los headers de la respuesta");
  }
  if (rc != CURLE_OK && !lectura.cortado404 && !r.excedido) {
    Error e = errorDeCurl(rc, detalle);
    if (r.estado == 0) return Fallo(std::move(e));
    r.errorLectura = std::move(e);
  }
  return std::move(r);
}

}  // namespace

Transporte TransporteCurl(std::string archivoCA) {
  return [ca = std::move(archivoCA)](const PeticionHTTP& p) { return enviar(ca, p); };
}

}  // namespace sellomar::storage
