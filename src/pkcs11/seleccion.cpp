#include "seleccion.h"

#include <algorithm>

#include "comun/log.h"
#include <fmt/format.h>

#include "pkcs11/errores.h"

namespace sellomar::pkcs11 {

std::vector<CK_OBJECT_HANDLE> buscar(Sesion& s, CK_OBJECT_CLASS clase) {
  std::vector<CK_OBJECT_HANDLE> handles;
  auto busqueda = Busqueda::Iniciar(s, {AtributoULong(CKA_CLASS, clase)});
  if (!busqueda) return handles;
  while (handles.size() < kMaxObjetos) {
    auto r = busqueda->Siguientes(kPorLlamada);
    if (!r || r->empty()) break;
    handles.insert(handles.end(), r->begin(), r->end());
  }
  return handles;  // the search ends here, whatever stopped it
}

Bytes atributo(Sesion& s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE tipo) {
  auto r = s.GetAttributeValue(h, {Atributo{tipo, {}}});
  if (!r || r->empty()) return {};
  return std::move(r->front().valor);
}

std::vector<certEnToken> leerCertificados(Sesion& s) {
  std::vector<certEnToken> certs;
  for (CK_OBJECT_HANDLE h : buscar(s, CKO_CERTIFICATE)) {
    Bytes der = atributo(s, h, CKA_VALUE);
    if (der.empty()) continue;
    auto c = Certificado::DesdeDER(der);
    if (!c) {
      log::Logf("el token tiene un certificado que no se puede leer: {}", c.error().mensaje());
      continue;
    }
    Bytes id = atributo(s, h, CKA_ID);
    certs.push_back(certEnToken{std::move(id), std::move(der), std::move(*c)});
  }
  return certs;
}

std::vector<claveEnToken> leerClaves(Sesion& s) {
  std::vector<claveEnToken> claves;
  for (CK_OBJECT_HANDLE h : buscar(s, CKO_PRIVATE_KEY)) {
    Bytes id = atributo(s, h, CKA_ID);
    Bytes modulus = atributo(s, h, CKA_MODULUS);
    claves.push_back(claveEnToken{h, std::move(id), std::move(modulus)});
  }
  return claves;
}

bool vigente(const Certificado& c, time_t t) { return t >= c.NotBefore() && t <= c.NotAfter(); }

bool sirveParaFirmar(const Certificado& c) { return c.EsRSA(); }

bool mejorQue(const Certificado& a, const Certificado& b, time_t t) {
  if (a.EsCA() != b.EsCA()) return !a.EsCA();
  bool va = vigente(a, t), vb = vigente(b, t);
  if (va != vb) return va;
  return a.NotAfter() > b.NotAfter();
}

const certEnToken* elegirCertificado(const std::vector<certEnToken>& certs, time_t t) {
  const certEnToken* mejor = nullptr;
  for (const auto& c : certs) {
    if (!sirveParaFirmar(c.cert)) continue;
    if (mejor == nullptr || mejorQue(c.cert, mejor->cert, t)) mejor = &c;
  }
  return mejor;
}

std::optional<CK_OBJECT_HANDLE> claveDe(const certEnToken& c, const std::vector<claveEnToken>& claves) {
  if (c.cert.EsRSA()) {
    const Bytes& n = c.cert.Modulo();
    for (const auto& k : claves) {
      if (k.modulus.empty()) continue;
      auto inicio = std::find_if(k.modulus.begin(), k.modulus.end(), [](uint8_t b) { return b != 0; });
      if (std::equal(inicio, k.modulus.end(), n.begin(), n.end())) return k.handle;
    }
  }
  if (!c.id.empty()) {
    for (const auto& k : claves) {
      if (k.id == c.id) return k.handle;
    }
  }
  return std::nullopt;
}

Resultado<CertYClave> elegirCertYClave(const std::vector<certEnToken>& certs,
                                       const std::vector<claveEnToken>& claves, time_t t) {
  if (elegirCertificado(certs, t) == nullptr) return Fallo(ErrSinCertificado);
  if (claves.empty()) return Fallo(ErrSinClave);

  std::vector<certEnToken> conClave;
  for (const auto& c : certs) {
    if (claveDe(c, claves)) conClave.push_back(c);
  }
  if (const certEnToken* c = elegirCertificado(conClave, t)) {
    CK_OBJECT_HANDLE clave = *claveDe(*c, claves);
    if (conClave.size() > 1) {
      log::Logf("el token tiene {} certificados con clave: se usa el que vence el {} (serie {})",
                conClave.size(), FechaLocal(c->cert.NotAfter()), c->cert.SerieHex());
    }
    avisarSiNoEstaVigente(c->cert, t);
    return CertYClave{*c, clave};
  }
  if (claves.size() == 1) {
    const certEnToken* mejor = elegirCertificado(certs, t);
    log::Escribir("el token no informa a qué certificado corresponde su clave: se usa la única que hay");
    avisarSiNoEstaVigente(mejor->cert, t);
    return CertYClave{*mejor, claves.front().handle};
  }
  return Fallo(fmt::format(
      "el token tiene {} claves privadas y no informa a qué certificado corresponde cada una",
      claves.size()));
}

void avisarSiNoEstaVigente(const Certificado& c, time_t t) {
  if (vigente(c, t)) return;
  log::Logf("ATENCIÓN: según el reloj de esta máquina el certificado NO está vigente (válido del {} al {})",
            FechaLocal(c.NotBefore()), FechaLocal(c.NotAfter()));
}

}  // namespace sellomar::pkcs11
