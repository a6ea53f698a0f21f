// The system's proxy settings on macOS: CFNetwork's copy of the settings, the
// proxies it lists for the URL, and its evaluation of an automatic
// configuration script (run on this thread's run loop, with a time limit).
#import <CFNetwork/CFNetwork.h>
#import <CoreFoundation/CoreFoundation.h>

#include <string>

#include "storage/proxy.h"

namespace sellomar::storage {
namespace {

constexpr CFTimeInterval kLimiteDelScript = 10.0;

std::string texto(CFStringRef s) {
  if (s == nullptr) return "";
  char buf[1024];
  if (!CFStringGetCString(s, buf, sizeof buf, kCFStringEncodingUTF8)) return "";
  return buf;
}

struct ResultadoDelScript {
  CFArrayRef proxies = nullptr;
  bool listo = false;
};

void alEvaluar(void* cliente, CFArrayRef proxies, CFErrorRef error) {
  auto* r = static_cast<ResultadoDelScript*>(cliente);
  if (error == nullptr && proxies != nullptr) r->proxies = (CFArrayRef)CFRetain(proxies);
  r->listo = true;
  CFRunLoopStop(CFRunLoopGetCurrent());
}

// Appends the proxies of one CFNetwork list; a script entry is evaluated.
void agregar(CFArrayRef lista, CFURLRef url, ProxiesDelSistema& r, int profundidad) {
  if (lista == nullptr) return;
  for (CFIndex i = 0; i < CFArrayGetCount(lista); ++i) {
    auto d = (CFDictionaryRef)CFArrayGetValueAtIndex(lista, i);
    auto tipo = (CFStringRef)CFDictionaryGetValue(d, kCFProxyTypeKey);
    if (tipo == nullptr) continue;
    if (CFEqual(tipo, kCFProxyTypeNone)) {
      r.proxies.emplace_back("direct://");
    } else if (CFEqual(tipo, kCFProxyTypeAutoConfigurationURL) && profundidad == 0) {
      r.origen = OrigenDelProxy::Script;
      auto pac = (CFURLRef)CFDictionaryGetValue(d, kCFProxyAutoConfigurationURLKey);
      if (pac == nullptr) continue;
      ResultadoDelScript res;
      CFStreamClientContext ctx = {0, &res, nullptr, nullptr, nullptr};
      CFRunLoopSourceRef fuente = CFNetworkExecuteProxyAutoConfigurationURL(pac, url, alEvaluar, &ctx);
      if (fuente == nullptr) continue;
      CFStringRef modo = CFSTR("sellomar.proxy");
      CFRunLoopAddSource(CFRunLoopGetCurrent(), fuente, modo);
      CFRunLoopRunInMode(modo, kLimiteDelScript, false);
      CFRunLoopRemoveSource(CFRunLoopGetCurrent(), fuente, modo);
      CFRelease(fuente);
      if (res.proxies != nullptr) {
        agregar(res.proxies, url, r, profundidad + 1);
        CFRelease(res.proxies);
      }
    } else {
      const char* esquema = CFEqual(tipo, kCFProxyTypeHTTP)    ? "http://"
                            : CFEqual(tipo, kCFProxyTypeHTTPS) ? "http://"
                            : CFEqual(tipo, kCFProxyTypeSOCKS) ? "socks5://"
                                                               : nullptr;
      if (esquema == nullptr) continue;
      const std::string host = texto((CFStringRef)CFDictionaryGetValue(d, kCFProxyHostNameKey));
      int puerto = 0;
      auto n = (CFNumberRef)CFDictionaryGetValue(d, kCFProxyPortNumberKey);
      if (n != nullptr) CFNumberGetValue(n, kCFNumberIntType, &puerto);
      if (host.empty()) continue;
      std::string p = std::string(esquema) + host;
      if (puerto > 0) p += ":" + std::to_string(puerto);
      r.proxies.push_back(std::move(p));
      if (r.origen == OrigenDelProxy::Ninguno) r.origen = OrigenDelProxy::Escritorio;
    }
  }
}

}  // namespace

LectorDeProxies LectorDelSistema() {
  return [](const std::string& url) {
    ProxiesDelSistema r;
    CFDictionaryRef ajustes = CFNetworkCopySystemProxySettings();
    if (ajustes == nullptr) return r;
    CFURLRef u = CFURLCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(url.data()),
                                      static_cast<CFIndex>(url.size()), kCFStringEncodingUTF8, nullptr);
    if (u != nullptr) {
      CFArrayRef lista = CFNetworkCopyProxiesForURL(u, ajustes);
      agregar(lista, u, r, 0);
      if (lista != nullptr) CFRelease(lista);
      CFRelease(u);
    }
    CFRelease(ajustes);
    return r;
  };
}

}  // namespace sellomar::storage
