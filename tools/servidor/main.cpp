// servidor_prueba: serves the documents of a folder through the servlet
// protocol and prints the kyvfirma:// link that signs them.
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "servidor/servidor.h"

namespace fs = std::filesystem;
using sellomar::prueba::Opciones;
using sellomar::prueba::Servidor;

namespace {

volatile std::sig_atomic_t g_senal = 0;
void alRecibirSenal(int s) { g_senal = s; }

void uso() {
  std::cerr << "uso: servidor_prueba --dir CARPETA [--tanda|--firma] [--tls --cert F --clave F]\n"
               "       [--host H] [--puerto N] [--pendientes N] [--diario ARCHIVO]\n"
               "       [--resumen ARCHIVO] [--salir-tras-firmas] [--demora-firmas MS]\n"
               "       [--sobre-de BYTES]\n";
}

std::string sujeto(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, long(der.size()));
  if (!x) return "(certificado ilegible)";
  std::string out = "(sin CN)";
  X509_NAME* nombre = X509_get_subject_name(x);
  const int i = X509_NAME_get_index_by_NID(nombre, NID_commonName, -1);
  if (i >= 0) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(nombre, i)));
    if (n >= 0) out = "CN=" + std::string(reinterpret_cast<char*>(utf8), size_t(n));
    OPENSSL_free(utf8);
  }
  X509_free(x);
  return out;
}

std::string html(const std::string& texto) {
  std::string out;
  for (char c : texto) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The web application's page: the waiting documents and a "Firmar" button
// (the whole width, at the top) whose link starts the agent. The button has
// the focus, so Enter follows it too.
std::string pagina(const std::vector<fs::path>& archivos, const std::string& link) {
  std::string p =
      "<!DOCTYPE html>\n<html lang=\"es\"><head><meta charset=\"utf-8\">"
      "<title>Documentos para firmar</title><style>"
      "body{margin:0;font-family:sans-serif}"
      "#firmar{display:block;box-sizing:border-box;width:100%;height:240px;line-height:240px;"
      "text-align:center;font-size:48px;background:#1a5fb4;color:#fff;text-decoration:none}"
      "ul{font-size:20px}</style></head><body>\n"
      "<a id=\"firmar\" href=\"" + html(link) + "\">Firmar</a>\n"
      "<h1>Documentos para firmar</h1>\n<ul>\n";
  for (const auto& a : archivos) p += "<li>" + html(a.filename().string()) + "</li>\n";
  p += "</ul>\n<script>document.getElementById('firmar').focus();</script>\n</body></html>\n";
  return p;
}

std::string leer(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

}  // namespace

int main(int argc, char** argv) {
  Opciones o;
  std::string dir, resumen;
  bool tanda = false, salir = false;
  int demoraFirmas = 0;
  size_t sobreDe = 0;  // one document: an envelope answer of about this many bytes
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto valor = [&]() -> std::string {
      if (i + 1 >= args.size()) {
        std::cerr << "servidor_prueba: falta el valor de " << a << "\n";
        std::exit(2);
      }
      return args[++i];
    };
    try {
      if (a == "--dir") dir = valor();
      else if (a == "--tls") o.tls = true;
      else if (a == "--cert") o.cert = valor();
      else if (a == "--clave") o.clave = valor();
      else if (a == "--host") o.host = valor();
      else if (a == "--nombre") o.nombre = valor();
      else if (a == "--puerto") o.puerto = std::stoi(valor());
      else if (a == "--pendientes") o.pendientes = std::stoi(valor());
      else if (a == "--diario") o.archivoDiario = valor();
      else if (a == "--resumen") resumen = valor();
      else if (a == "--tanda") tanda = true;
      else if (a == "--firma") tanda = false;
      else if (a == "--salir-tras-firmas") salir = true;
      else if (a == "--demora-firmas") demoraFirmas = std::stoi(valor());
      else if (a == "--sobre-de") sobreDe = std::stoul(valor());
      else if (a == "--help" || a == "-h") { uso(); return 0; }
      else { std::cerr << "servidor_prueba: opción desconocida " << a << "\n"; uso(); return 2; }
    } catch (const std::exception&) {
      std::cerr << "servidor_prueba: valor inválido para " << a << "\n";
      return 2;
    }
  }
  if (dir.empty()) { uso(); return 2; }
  if (o.tls && (o.cert.empty() || o.clave.empty())) {
    std::cerr << "servidor_prueba: --tls necesita --cert y --clave\n";
    return 2;
  }

  std::vector<fs::path> archivos;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) archivos.push_back(e.path());
  if (ec || archivos.empty()) {
    std::cerr << "servidor_prueba: no hay documentos en " << dir << "\n";
    return 2;
  }
  std::sort(archivos.begin(), archivos.end());

  Servidor srv(o);
  if (!srv.Iniciar()) {
    std::cerr << "servidor_prueba: " << srv.MotivoError() << "\n";
    return 1;
  }

  // The answer to the signatures is held back, e.g. to watch the agent while
  // it waits.
  if (demoraFirmas > 0) {
    sellomar::prueba::Falla f;
    f.endpoint = "st";
    f.prefijoDat = "SIGS:";
    f.demoraMs = demoraFirmas;
    srv.AgregarFalla(f);
  }

  std::string sesion, link;
  std::vector<std::string> sesionesDoc;
  if (tanda) {
    std::vector<std::string> contenidos;
    for (const auto& a : archivos) contenidos.push_back(leer(a));
    auto t = srv.CrearTanda(std::move(contenidos));
    sesion = t.sessionid;
    link = t.link;
    for (size_t i = 0; i < t.docs.size(); ++i) {
      sesionesDoc.push_back(t.docs[i].sessionid);
      std::cerr << "documento " << archivos[i].filename().string() << ": fileid=" << t.docs[i].fileid
                << " id=" << t.docs[i].sessionid << "\n";
    }
    std::cerr << "tanda: manifest=" << t.manifest << " id=" << t.sessionid << "\n";
  } else {
    auto f = srv.CrearFirma(leer(archivos.front()));
    if (sobreDe > 0) {
      // A valid envelope made large by one more entry: its Base64 answer is
      // about sobreDe bytes.
      sellomar::prueba::Sobre grande;
      const size_t relleno = sobreDe / 4 * 3;
      grande.entradas.emplace_back("relleno", std::string(relleno > 64 ? relleno - 64 : 0, 'a'));
      srv.FijarSobre(f.fileid, std::move(grande));
    }
    sesion = f.sessionid;
    link = f.link;
    std::cerr << "documento " << archivos.front().filename().string() << ": fileid=" << f.fileid
              << " id=" << f.sessionid << "\n";
  }
  if (!tanda) archivos.resize(1);
  srv.PublicarPagina("/", pagina(archivos, link));
  std::cerr << "escuchando en " << srv.Base() << "\n";
  std::cerr << "página: " << srv.Base() << "/\n";
  std::cout << link << std::endl;

  std::signal(SIGINT, alRecibirSenal);
  std::signal(SIGTERM, alRecibirSenal);
  // A single document ends with its signatures or a control word on its
  // session; a batch with its signatures or its batch word. Signatures that
  // were refused end it too: the agent sends nothing after its final put.
  auto terminado = [&] { return srv.Firmas(sesion).recibidas || !srv.Palabras(sesion).empty(); };
  while (!g_senal && !(salir && terminado())) srv.EsperarCambio(std::chrono::milliseconds(200));
  srv.Detener();

  auto r = srv.Firmas(sesion);
  std::ostringstream txt;
  auto cert = srv.Certificado(sesion);
  if (r.recibidas) {
    txt << r.verificadas << (r.verificadas == 1 ? " firma verificada" : " firmas verificadas")
        << " contra el certificado de " << (cert ? sujeto(*cert) : "(ninguno)");
    if (!r.todasOk) {
      txt << "; RECHAZADAS:";
      for (const auto& e : r.errores) txt << " " << e << ";";
    }
    txt << "\n";
  } else {
    txt << "no llegaron firmas";
    if (cert) txt << " (certificado recibido: " << sujeto(*cert) << ")";
    txt << "\n";
  }
  auto palabras = srv.Palabras(sesion);
  for (const auto& p : palabras) txt << "sesión " << sesion << ": " << p << "\n";
  for (const auto& s : sesionesDoc)
    for (const auto& p : srv.Palabras(s)) txt << "documento " << s << ": " << p << "\n";
  txt << srv.Diario().size() << " pedidos en " << srv.Conexiones() << " conexiones\n";
  for (const auto& [host, n] : srv.ConexionesPorHost())
    txt << "conexiones con " << host << ": " << n << "\n";
  std::cout << txt.str() << std::flush;
  if (!resumen.empty()) std::ofstream(resumen) << txt.str();
  return r.recibidas && !r.todasOk ? 1 : 0;
}
