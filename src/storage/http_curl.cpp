// The platform's transport over libcurl: one request, one answer, no redirect
// followed. One easy handle per session, so that connections and TLS sessions
// are reused between the exchanges of a run.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "comun/texto.h"
#include "comun/utf8.h"
#include "storage/transporte.h"

namespace sellomar::storage {

const Error ErrInterrumpido = Error("intercambio interrumpido");

// libcurl's global state is set up once and never torn down: the TLS library
// keeps exit handlers of its own, and a global cleanup could run after them.
// A session's handle is released with the session (the run's context, which
// lives as long as the entry point runs); a process that ends through exit()
// leaves it to the system.
struct SesionHttp::Estado {
  std::string ca;
  ElectorDeProxy proxy;
  std::mutex uso;  // exchanges take turns on the handle
  CURL* easy = nullptr;
};

namespace {

void iniciarCurl() {
  static std::once_flag una;
  std::call_once(una, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Lectura {
  const PeticionHTTP* peticion = nullptr;
  CURL* easy = nullptr;
  RespuestaHTTP respuesta;
  bool cortado404 = false;
  bool cortadoRedireccion = false;  // a redirect's body, not wanted, ended the transfer
  bool interrumpida = false;
  bool cabecerasCompletas = false;  // the blank line that ends the last header block came
  long estadoDelBloque = 0;         // the status line of the header block being read
  std::string destino;              // its Location, made absolute
};

// The status of a status line ("HTTP/1.1 307 Temporary Redirect", "HTTP/2 200").
long estadoDeLinea(std::string_view linea) {
  const auto espacio = linea.find(' ');
  if (espacio == std::string_view::npos) return 0;
  long estado = 0;
  for (size_t i = espacio + 1; i < linea.size() && i < espacio + 4; ++i) {
    if (linea[i] < '0' || linea[i] > '9') return 0;
    estado = estado * 10 + (linea[i] - '0');
  }
  return estado;
}

// `ubicacion` resolved against the request's address, as a browser would.
std::string absoluta(const std::string& base, std::string_view ubicacion) {
  std::string destino;
  CURLU* u = curl_url();
  if (u == nullptr) return destino;
  const std::string valor(ubicacion);
  char* texto = nullptr;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, valor.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_URL, &texto, 0) == CURLUE_OK) {
    destino = texto;
  }
  curl_free(texto);
  curl_url_cleanup(u);
  return destino;
}

// Called by libcurl while the transfer runs, also while it waits for data
// (and on every wake-up a signal causes): a non-zero answer aborts it.
int alProgresar(void* usuario, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* l = static_cast<Lectura*>(usuario);
  if (l->peticion->interrumpido && l->peticion->interrumpido()) {
    l->interrumpida = true;
    return 1;
  }
  return 0;
}

size_t alLeerCabecera(char* datos, size_t, size_t n, void* usuario) {
  auto* l = static_cast<Lectura*>(usuario);
  const std::string_view linea(datos, n);
  if (linea.starts_with("HTTP/")) {
    // A new block (1xx, or the answer itself).
    l->cabecerasCompletas = false;
    l->estadoDelBloque = estadoDeLinea(linea);
    l->destino.clear();
  } else if (linea == "\r\n" || linea == "\n") {
    l->cabecerasCompletas = true;
  } else if (esRedireccion(l->estadoDelBloque) && linea.size() > 9 &&
             texto::IgualesSinCaja(linea.substr(0, 9), "location:")) {
    // The redirect is decided here, before any of its body: curl makes the
    // target known only once the whole answer has been read.
    std::string_view valor = linea.substr(9);
    while (!valor.empty() && (valor.front() == ' ' || valor.front() == '\t')) valor.remove_prefix(1);
    while (!valor.empty() && (valor.back() == '\r' || valor.back() == '\n' ||
                              valor.back() == ' ' || valor.back() == '\t')) {
      valor.remove_suffix(1);
    }
    l->destino = valor.empty() ? std::string() : absoluta(l->peticion->url, valor);
  }
  return n;
}

// Keeps the body while white space around its other bytes counts against no
// cap: once the body passes the cap, its leading run goes and its trailing
// run is kept as one space (it is inside the body if more bytes follow).
// A small body stays as it came.
size_t guardarSinBlancosAlrededor(Lectura& l, const char* datos, size_t n) {
  std::string& cuerpo = l.respuesta.cuerpo;
  cuerpo.append(datos, n);
  if (cuerpo.size() <= l.peticion->maxCuerpo) return n;
  const std::string_view recortado = utf8::RecortarBlancos(cuerpo);
  const std::size_t inicio = static_cast<std::size_t>(recortado.data() - cuerpo.data());
  const bool blancoAlFinal = inicio + recortado.size() < cuerpo.size();
  const std::size_t largo = recortado.size();
  cuerpo.erase(0, inicio);
  cuerpo.resize(largo);
  if (largo > l.peticion->maxCuerpo) {
    cuerpo.resize(l.peticion->maxCuerpo);
    l.respuesta.excedido = true;
    return 0;  // ends the transfer: memory stays bounded whatever is sent
  }
  if (blancoAlFinal) cuerpo += ' ';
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
  if (esRedireccion(estado) && !l->destino.empty()) {
    // The body of a redirect that will be followed is not read at all; a
    // redirect status without a target is an answer like any other.
    l->cortadoRedireccion = true;
    return 0;
  }
  std::string& cuerpo = l->respuesta.cuerpo;
  if (l->peticion->blancosLibres) return guardarSinBlancosAlrededor(*l, datos, n);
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

}  // namespace

SesionHttp::SesionHttp(std::string archivoCA, ElectorDeProxy proxy)
    : estado_(std::make_unique<Estado>()) {
  estado_->ca = std::move(archivoCA);
  estado_->proxy = std::move(proxy);
}

SesionHttp::~SesionHttp() {
  if (estado_->easy != nullptr) curl_easy_cleanup(estado_->easy);
}

Resultado<RespuestaHTTP> SesionHttp::Enviar(const PeticionHTTP& p) {
  const auto resta = std::chrono::ceil<std::chrono::milliseconds>(
      p.fin - std::chrono::steady_clock::now());
  if (resta.count() <= 0) return Fallo("se acabó el tiempo del intercambio");
  if (p.interrumpido && p.interrumpido()) return Fallo(ErrInterrumpido);

  std::lock_guard uso(estado_->uso);
  if (estado_->easy == nullptr) {
    iniciarCurl();
    estado_->easy = curl_easy_init();
  }
  CURL* h = estado_->easy;
  if (h == nullptr) return Fallo("no se pudo crear el cliente HTTP");
  curl_easy_reset(h);
  const std::string& ca = estado_->ca;

  char detalle[CURL_ERROR_SIZE] = {0};
  Lectura lectura;
  lectura.peticion = &p;
  lectura.easy = h;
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
  // The chosen proxy, or none at all; curl's own reading of the environment
  // (its NO_PROXY included) is then left out.
  std::string proxy;
  if (estado_->proxy) {
    proxy = estado_->proxy(p.url).proxy;
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, alLeer);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &lectura);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, alLeerCabecera);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &lectura);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, alProgresar);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &lectura);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = curl_easy_perform(h);

  RespuestaHTTP& r = lectura.respuesta;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.estado);
  if (esRedireccion(r.estado)) r.ubicacion = lectura.destino;
  // Nothing of the request may outlive it on the shared handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);

  if (lectura.interrumpida) return Fallo(ErrInterrumpido);
  // An answer whose header block was cut is no answer at all, whatever curl
  // made of the part that came.
  const bool cortadoAdrede = lectura.cortado404 || lectura.cortadoRedireccion || r.excedido;
  if (r.estado != 0 && !lectura.cabecerasCompletas && !cortadoAdrede) {
    if (rc != CURLE_OK) return Fallo(errorDeCurl(rc, detalle));
    return Fallo("la conexión se cortó en medio de los headers de la respuesta");
  }
  if (rc != CURLE_OK && !cortadoAdrede) {
    Error e = errorDeCurl(rc, detalle);
    if (r.estado == 0) return Fallo(std::move(e));
    r.errorLectura = std::move(e);
  }
  return std::move(r);
}

Transporte TransporteCurl(std::string archivoCA, ElectorDeProxy proxy) {
  auto sesion = std::make_shared<SesionHttp>(std::move(archivoCA), std::move(proxy));
  return [sesion](const PeticionHTTP& p) { return sesion->Enviar(p); };
}

}  // namespace sellomar::storage
