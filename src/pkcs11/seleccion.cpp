/*
 * Reads the certificates and keys of a token through an open session and decides which pair signs.
 * Reading and choosing are separate steps: leerCertificados and leerClaves turn object handles
 * into plain structures, and elegirCertYClave works on those alone. A certificate is tied to its
 * key by claveDe, first by RSA modulus and then by CKA_ID, and mejorQue ranks those that have one.
 * The functions share no state of their own: what they notice goes into the caller's Notas, and
 * the time that validity is judged by comes in as an argument.
 */
#include "seleccion.h"

#include <algorithm>

#include <fmt/format.h>

#include "notas.h"
#include "pkcs11/errores.h"

namespace sellomar::pkcs11 {

namespace {

// First buffers offered for each value: most objects fit, so one call reads
// them; a larger value costs a length query and a second read.
constexpr size_t kPrimerId = 64;
constexpr size_t kPrimerCertificado = 4096;
constexpr size_t kPrimerModulo = 1024;

// The template's values in order, or nothing when the read failed (noted
// when the driver reported an impossible length).
std::optional<std::vector<Atributo>> leer(Sesion& s, CK_OBJECT_HANDLE h, const std::vector<Atributo>& plantilla,
                                          Notas& notas) {
  auto r = s.GetAttributeValue(h, plantilla);
  if (!r) {
    if (Is(r.error(), ErrValorImposible)) {
      anotar(notas, "el token tiene un objeto que no se puede leer: {}", r.error().mensaje());
    }
    return std::nullopt;
  }
  // Callers index the result by template position, so an answer of another length is dropped
  // whole.
  if (r->size() != plantilla.size()) return std::nullopt;
  return std::move(*r);
}

}  // namespace

std::vector<CK_OBJECT_HANDLE> buscar(Sesion& s, CK_OBJECT_CLASS clase) {
  std::vector<CK_OBJECT_HANDLE> handles;
  auto busqueda = Busqueda::Iniciar(s, {AtributoULong(CKA_CLASS, clase)});
  // A search that cannot start gives the same empty list as a token without such objects, and
  // leaves no note.
  if (!busqueda) return handles;
  while (handles.size() < kMaxObjetos) {
    // Each round asks only for the room left under kMaxObjetos; a failed round keeps the handles
    // already gathered.
    auto r = busqueda->Siguientes(static_cast<CK_ULONG>(kMaxObjetos - handles.size()));
    if (!r || r->empty()) break;
    handles.insert(handles.end(), r->begin(), r->end());
  }
  return handles;  // the search ends here, whatever stopped it
}

// A failed read and an attribute without a value both come back as empty Bytes, so the result
// alone does not tell them apart.
Bytes atributo(Sesion& s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE tipo, Notas& notas) {
  auto r = leer(s, h, {Atributo{tipo, {}}}, notas);
  if (!r) return {};
  return std::move(r->front().valor);
}

std::vector<certEnToken> leerCertificados(Sesion& s, Notas& notas, const std::vector<certEnToken>& conocidos) {
  std::vector<certEnToken> certs;
  for (CK_OBJECT_HANDLE h : buscar(s, CKO_CERTIFICATE)) {
    // A certificate already read under this handle is copied, not fetched and parsed again. The
    // handle must still name the same object, so conocidos has to come from the same session.
    auto ya = std::find_if(conocidos.begin(), conocidos.end(), [h](const certEnToken& c) { return c.handle == h; });
    if (ya != conocidos.end()) {
      certs.push_back(*ya);
      continue;
    }
    auto v = leer(s, h, {Atributo{CKA_VALUE, Bytes(kPrimerCertificado)}, Atributo{CKA_ID, Bytes(kPrimerId)}}, notas);
    // A certificate without CKA_VALUE is skipped without a note. An empty CKA_ID is accepted:
    // claveDe can still pair it by modulus.
    if (!v || (*v)[0].valor.empty()) continue;
    Bytes der = std::move((*v)[0].valor);
    auto c = Certificado::DesdeDER(der);
    if (!c) {
      anotar(notas, "el token tiene un certificado que no se puede leer: {}", c.error().mensaje());
      continue;
    }
    certs.push_back(certEnToken{std::move((*v)[1].valor), std::move(der), std::move(*c), h});
  }
  return certs;
}

std::vector<claveEnToken> leerClaves(Sesion& s, Notas& notas, CK_OBJECT_CLASS clase) {
  std::vector<Atributo> plantilla = {Atributo{CKA_ID, Bytes(kPrimerId)},
                                     Atributo{CKA_MODULUS, Bytes(kPrimerModulo)}};
  // Added last so that positions 0 and 1 mean the same for either class; the size check below
  // tells whether it was asked for.
  if (clase == CKO_PRIVATE_KEY) plantilla.push_back(Atributo{CKA_ALWAYS_AUTHENTICATE, Bytes(sizeof(CK_BBOOL))});
  std::vector<claveEnToken> claves;
  for (CK_OBJECT_HANDLE h : buscar(s, clase)) {
    auto v = leer(s, h, plantilla, notas);
    // A key whose attributes cannot be read stays in the list with empty fields: elegirCertYClave
    // counts the keys and may use a lone one that tells nothing.
    claveEnToken k{h, {}, {}, false};
    if (v) {
      k.id = std::move((*v)[0].valor);
      k.modulus = std::move((*v)[1].valor);
      k.pinEnCadaFirma = v->size() > 2 && !(*v)[2].valor.empty() && (*v)[2].valor.front() != CK_FALSE;
    }
    claves.push_back(std::move(k));
  }
  return claves;
}

// Both ends count as valid.
bool vigente(const Certificado& c, time_t t) { return t >= c.NotBefore() && t <= c.NotAfter(); }

bool sirveParaFirmar(const Certificado& c) { return c.EsRSA(); }

// Each criterion decides only when the two differ, so the order of the lines is the priority. Use
// comes before validity: an expired certificate that is not for authentication beats a current one
// that is. Equal certificates give false.
bool mejorQue(const Certificado& a, const Certificado& b, time_t t) {
  if (a.EsCA() != b.EsCA()) return !a.EsCA();
  if (a.UsoIlegible() != b.UsoIlegible()) return !a.UsoIlegible();
  if (a.ParaAutenticar() != b.ParaAutenticar()) return !a.ParaAutenticar();
  bool va = vigente(a, t), vb = vigente(b, t);
  if (va != vb) return va;
  return a.NotAfter() > b.NotAfter();
}

const certEnToken* elegirCertificado(const std::vector<certEnToken>& certs, time_t t) {
  const certEnToken* mejor = nullptr;
  for (const auto& c : certs) {
    if (!sirveParaFirmar(c.cert)) continue;
    // On a tie the earlier certificate stays. The pointer returned points into certs and lasts
    // only while that vector is unchanged.
    if (mejor == nullptr || mejorQue(c.cert, mejor->cert, t)) mejor = &c;
  }
  return mejor;
}

namespace {

bool algunModuloConocido(const std::vector<claveEnToken>& claves) {
  return std::any_of(claves.begin(), claves.end(), [](const claveEnToken& k) { return !k.modulus.empty(); });
}

// Paired by CKA_ID alone: the certificate's own key is not among the keys.
bool soloPorId(const certEnToken& c, const std::vector<claveEnToken>& claves) {
  if (c.id.empty()) return false;
  return std::any_of(claves.begin(), claves.end(), [&c](const claveEnToken& k) { return k.id == c.id; });
}

}  // namespace

std::optional<CK_OBJECT_HANDLE> claveDe(const certEnToken& c, const std::vector<claveEnToken>& claves) {
  if (c.cert.EsRSA()) {
    const Bytes& n = c.cert.Modulo();
    for (const auto& k : claves) {
      if (k.modulus.empty()) continue;
      // Leading zeros of the token's modulus are skipped, so 00 C5 1F matches a certificate's C5
      // 1F. The certificate's side is compared as it comes.
      auto inicio = std::find_if(k.modulus.begin(), k.modulus.end(), [](uint8_t b) { return b != 0; });
      if (std::equal(inicio, k.modulus.end(), n.begin(), n.end())) return k.handle;
    }
    // The token tells its keys' moduli: none is this certificate's, so a key
    // that shares its CKA_ID belongs to another certificate.
    if (algunModuloConocido(claves)) return std::nullopt;
  }
  // Two empty CKA_IDs must not count as a match, or unrelated objects would pair up.
  if (!c.id.empty()) {
    for (const auto& k : claves) {
      if (k.id == c.id) return k.handle;
    }
  }
  return std::nullopt;
}

Resultado<CertYClave> elegirCertYClave(const std::vector<certEnToken>& certs,
                                       const std::vector<claveEnToken>& claves, time_t t, Notas& notas) {
  // Passing this check also guarantees that the second elegirCertificado over certs, further down,
  // does not return null.
  if (elegirCertificado(certs, t) == nullptr) return Fallo(ErrSinCertificado);
  if (claves.empty()) return Fallo(ErrSinClave);

  std::vector<certEnToken> conClave;
  for (const auto& c : certs) {
    if (claveDe(c, claves)) {
      conClave.push_back(c);
    } else if (sirveParaFirmar(c.cert) && soloPorId(c, claves)) {
      anotar(notas,
             "el certificado de serie {} (vence el {}) comparte el CKA_ID de una clave que no es la suya: no se usa para firmar",
             c.cert.SerieHex(), FechaLocal(c.cert.NotAfter()));
    }
  }
  if (const certEnToken* c = elegirCertificado(conClave, t)) {
    // The optional holds a value: conClave takes in only certificates for which claveDe found a
    // key in these same claves.
    CK_OBJECT_HANDLE clave = *claveDe(*c, claves);
    if (conClave.size() > 1) {
      anotar(notas, "el token tiene {} certificados con clave: se usa el que vence el {} (serie {})",
             conClave.size(), FechaLocal(c->cert.NotAfter()), c->cert.SerieHex());
    }
    avisarSiNoEstaVigente(c->cert, t, notas);
    const auto k = std::find_if(claves.begin(), claves.end(), [clave](const claveEnToken& x) { return x.handle == clave; });
    // The certificate is copied out because c points into conClave, which ends with this function.
    return CertYClave{*c, clave, k != claves.end() && k->pinEnCadaFirma};
  }
  // A lone key whose modulus the token tells and that no certificate has
  // would sign what no certificate verifies.
  if (claves.size() == 1 && claves.front().modulus.empty()) {
    const certEnToken* mejor = elegirCertificado(certs, t);
    notas.emplace_back("el token no informa a qué certificado corresponde su clave: se usa la única que hay");
    avisarSiNoEstaVigente(mejor->cert, t, notas);
    return CertYClave{*mejor, claves.front().handle, claves.front().pinEnCadaFirma};
  }
  if (claves.size() == 1) {
    return Fallo(Error("la única clave privada del token no corresponde a ninguno de sus certificados", ErrSinClave));
  }
  return Fallo(fmt::format(
      "el token tiene {} claves privadas y no informa a qué certificado corresponde cada una",
      claves.size()));
}

// Only leaves a note: a certificate out of its dates is still returned and can sign.
void avisarSiNoEstaVigente(const Certificado& c, time_t t, Notas& notas) {
  if (vigente(c, t)) return;
  anotar(notas, "ATENCIÓN: según el reloj de esta máquina el certificado NO está vigente (válido del {} al {})",
         FechaLocal(c.NotBefore()), FechaLocal(c.NotAfter()));
}

}  // namespace sellomar::pkcs11
