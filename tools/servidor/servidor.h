// Local test server of the servlet protocol: a retriever endpoint (/rt) and a
// storage endpoint (/st) that behave like the web application's, over HTTP or
// HTTPS on a loopback address, with a journal of every request and faults that
// can be switched on at any time. Used in-process by the tests and, through
// the program servidor_prueba, by the demo and the end-to-end tests.
//
// Answers: the retriever (path beginning "/rt") answers a get of a document's
// file id with its envelope until the certificate of its session was put, then
// "PENDING" (Opciones::pendientes times), then "DIGESTS:"; a manifest id the
// same way with the manifest. The storage endpoint (path beginning "/st")
// answers "OK" to "CERT:", to "SIGS:" when every signature verifies against
// the certificate and the documents' SHA-256 (otherwise 400 with the reasons),
// and to the control words. An unknown id or session gets 404, a wrong op or
// an unknown message 400, a method other than POST 405.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sellomar::prueba {

// One request as it arrived, in arrival order.
struct Peticion {
  std::string endpoint;  // "rt", "st", or "" for any other path
  std::string metodo;    // HTTP method ("POST")
  std::string op, id, dat, v;  // form fields (empty when absent)
  std::string ruta;      // HTTP path, without query
  std::string objetivo;  // request target: path and query as sent
  std::string cuerpo;    // raw request body
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string direccionRemota;
  int puertoRemoto = -1;  // one value per TCP connection (TLS handshake)
  int estado = 0;         // status of the answer given
  std::chrono::system_clock::time_point hora;

  // First value of a header, by case-insensitive name; empty when absent.
  std::string Header(const std::string& nombre) const;
};

struct Documento {
  std::string fileid, sessionid;
  std::string contenido;
};

// What the storage endpoint made of the "SIGS:" puts of one session.
struct Resultado_Firmas {
  bool recibidas = false;   // a "SIGS:" put arrived for the session
  int verificadas = 0;      // signatures that verified (last "SIGS:" put)
  bool todasOk = false;     // every document of the session signed once, all verified
  std::vector<std::string> ids;      // ids of the signature list, in order
  std::vector<std::string> errores;  // why the last put was refused (empty when ok)
};

struct Opciones {
  std::string host = "127.0.0.1";  // loopback address to listen on
  int puerto = 0;                  // 0: a free port is chosen
  bool tls = false;
  std::string cert, clave;         // PEM paths for TLS
  int pendientes = 2;              // PENDING answers after the certificate, per id
  // Host name written in URLs and links; empty: "localhost" with TLS on
  // 127.0.0.1, otherwise the listening address.
  std::string nombre;
  int keepAliveSegundos = 10;      // idle time a kept-alive connection is held
  int hilos = 32;                  // worker threads (one per open connection)
  std::string archivoDiario;       // when set, each request is appended as a JSON line
};

// Envelope answered for a document before its certificate was put.
struct Sobre {
  std::string version = "2_0";
  std::vector<std::pair<std::string, std::string>> entradas = {{"mode", "digest"}};
  std::optional<std::string> xml;        // XML used instead (still Base64-encoded)
  std::optional<std::string> respuesta;  // whole answer text used as is
};

// Manifest answered for a batch before its certificate was put.
struct Manifiesto {
  std::string version = "1_2";
  std::optional<std::string> n;  // text of attribute n; absent: the number of items
  bool sinN = false;             // leave attribute n out
  std::optional<std::vector<std::pair<std::string, std::string>>> items;  // (fileid, id)
  std::optional<std::string> xml;
  std::optional<std::string> respuesta;
};

// Ways to spoil the digest list of one id.
enum class Alteracion {
  Ninguna,
  UnoDeMas,        // one extra digest item (id "extra" + random)
  DigestCorto,     // the first digest has 20 bytes
  Basura,          // "DIGESTS:" followed by text that is not Base64
  Vacia,           // "DIGESTS:" of []
  IdsCambiados,    // the items carry ids of no document
};

// A switchable fault. A request matches when every non-empty criterion holds;
// the first matching fault with uses left applies.
struct Falla {
  // criteria
  std::string endpoint;    // "rt" / "st" / "" any
  std::string op;          // "get" / "put" / "" any
  std::string id;          // "" any
  std::string prefijoDat;  // dat begins with it; "" any
  std::string ruta;        // exact HTTP path; "" any
  int veces = -1;          // uses left; -1 unlimited
  // actions
  int demoraMs = 0;        // waits before answering (bounded; cut short by Detener)
  int estado = 0;          // status of the answer; 0 keeps the normal one
  std::optional<std::string> cuerpo;  // body of the answer
  std::optional<std::size_t> tamano;  // body of exactly this many bytes ('A'), streamed
  std::string redirigirA;  // Location; with estado 0 the status is 307
  std::vector<std::pair<std::string, std::string>> cabeceras;  // extra headers
  bool truncar = false;    // announce tamano bytes (default 1000), send half, close
  int goteoMs = 0;         // with tamano: one byte of the body every goteoMs
  bool chunkedCortado = false;  // a chunked body of 64 KiB cut without its last chunk
  // With false (default) a fault that sets an answer replaces the normal
  // handling (no state changes); with true the request is handled normally
  // first and then the answer is replaced. A fault with only demoraMs and/or
  // cabeceras always goes on to the normal handling.
  bool procesar = false;
};

// Standard Base64 with padding, as the retriever's answers carry it.
std::string CodificarB64(std::string_view datos);

class Servidor {
 public:
  explicit Servidor(Opciones o = {});
  ~Servidor();
  Servidor(const Servidor&) = delete;
  Servidor& operator=(const Servidor&) = delete;

  // Binds and serves on background threads; returns once ready. False (with a
  // reason in MotivoError()) when the address cannot be bound or TLS files are bad.
  bool Iniciar();
  void Detener();
  std::string MotivoError() const;

  int Puerto() const;
  std::string Base() const;  // "https://localhost:PORT" / "http://127.0.0.1:PORT"
  std::string URLRetriever() const;  // Base() + "/rt"
  std::string URLStorage() const;    // Base() + "/st"

  // ---- sessions
  struct Firma {
    std::string fileid, sessionid, link;
  };
  // One document: a file id and a session id; the link names this server.
  Firma CrearFirma(std::string contenido);
  struct Tanda {
    std::string manifest, sessionid, link;
    std::vector<Documento> docs;
  };
  Tanda CrearTanda(std::vector<std::string> contenidos);

  // Serves `html` to a GET of `ruta` (e.g. "/"); such requests stay out of
  // the journal.
  void PublicarPagina(const std::string& ruta, std::string html);

  // Link for other endpoints (e.g. a foreign host); values percent-encoded.
  static std::string LinkFirma(const std::string& fileid, const std::string& id,
                               const std::string& rt, const std::string& st);
  static std::string LinkTanda(const std::string& manifest, const std::string& id,
                               const std::string& rt, const std::string& st);

  // SHA-256 of a document's content, by file id (empty when unknown).
  std::string Digest(const std::string& fileid) const;

  // ---- what arrived
  std::vector<Peticion> Diario() const;
  void LimpiarDiario();
  // Distinct TCP connections seen in the journal (by remote port).
  int Conexiones() const;
  // The same, per Host header as sent ("localhost:PORT"): each TLS connection
  // is one handshake, so this is the handshakes made for each endpoint host.
  std::map<std::string, int> ConexionesPorHost() const;
  std::optional<std::string> Certificado(const std::string& sessionid) const;  // DER
  Resultado_Firmas Firmas(const std::string& sessionid) const;
  // JSON text of the last "SIGS:" put of a session, as decoded.
  std::string JSONFirmas(const std::string& sessionid) const;
  // Control words put for a session ("CANCEL", "BATCH_CANCEL", "BATCH_FAILED"), in order.
  std::vector<std::string> Palabras(const std::string& sessionid) const;
  // Waits (bounded) until the journal holds at least n requests; true if it did.
  bool EsperarPeticiones(std::size_t n, std::chrono::milliseconds limite) const;
  // Waits (bounded) for any request, certificate, signatures or control word.
  bool EsperarCambio(std::chrono::milliseconds limite) const;

  // ---- behaviour and faults (thread-safe, any time)
  void FijarSobre(const std::string& fileid, Sobre s);
  void FijarManifiesto(const std::string& manifest, Manifiesto m);
  // PENDING answers left for an id (file id or manifest); -1: never ready.
  void FijarPendientes(const std::string& id, int n);
  void SiemprePendiente(const std::string& id) { FijarPendientes(id, -1); }
  void AlterarDigests(const std::string& id, Alteracion a);
  // Raw answer for the digests of an id instead of "DIGESTS:..." (after PENDING).
  void FijarRespuestaDigests(const std::string& id, std::string respuesta);

  int AgregarFalla(Falla f);  // returns a handle for QuitarFalla
  void QuitarFalla(int handle);
  void QuitarFallas();
  // Shorthands over AgregarFalla.
  int FallarSiguientes(int n, int estado, std::string cuerpo = "ERROR");
  int FallarPut(const std::string& prefijoDat, int estado, std::string cuerpo = "ERROR",
                const std::string& id = "");
  int RechazarPalabra(const std::string& id, const std::string& palabra);  // 500 "NO"
  int Demorar(const std::string& endpoint, int ms, const std::string& id = "");
  int RespuestaGrande(const std::string& id, std::size_t bytes);  // get of id
  // Redirects requests for exactly "/rt" or "/st" (so a target under another
  // path of this server is not redirected again).
  int Redirigir(const std::string& endpoint, const std::string& url, int estado = 307,
                int veces = -1);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// `s` with "&", "<", ">" and the double quote written as entities (XML and
// HTML text and attribute values).
std::string EscaparXML(std::string_view s);

}  // namespace sellomar::prueba
