#!/usr/bin/python3
"""Checks the macOS bundle's property lists: the rendered Info.plist and the
signing entitlements.

  verificar_plist.py --info Info.plist --derechos Sellomar.entitlements \
      --version 1.8.0 --ejecutable sellomar --nombre Sellomar

Prints one line per fault and exits 1 when there is any. Before that, each
check is shown to catch its fault: a table of altered copies of the two lists
must each be rejected.
"""

import argparse
import copy
import plistlib
import re
import sys

ESQUEMA = "kyvfirma"
SIN_BIBLIOTECAS_AJENAS = "com.apple.security.cs.disable-library-validation"

# Entitlements that would weaken the hardened runtime or keep the agent from
# its job; each must be absent or false.
PROHIBIDOS = {
    # Any process of the user could attach and read the PIN; notarization
    # refuses it too.
    "com.apple.security.get-task-allow": "permite depurar el proceso",
    "com.apple.security.cs.debugger": "permite depurar otros procesos",
    "com.apple.security.cs.allow-dyld-environment-variables":
        "deja inyectar bibliotecas por DYLD_*",
    "com.apple.security.cs.allow-jit": "permite memoria ejecutable escribible",
    "com.apple.security.cs.allow-unsigned-executable-memory":
        "permite código sin firma en memoria",
    "com.apple.security.cs.disable-executable-page-protection":
        "quita la protección de las páginas ejecutables",
    # The sandbox would keep the drivers in /usr/local/lib and /Library from
    # loading and the registration tool from running.
    "com.apple.security.app-sandbox": "el sandbox impide cargar los drivers",
}


def revisar_info(info, version, ejecutable, nombre):
    fallas = []

    def textos(valor):
        if isinstance(valor, str):
            yield valor
        elif isinstance(valor, dict):
            for v in valor.values():
                yield from textos(v)
        elif isinstance(valor, list):
            for v in valor:
                yield from textos(v)

    for t in textos(info):
        if re.search(r"@[A-Za-z_]+@", t):
            fallas.append(f"Info.plist: variable sin reemplazar en {t!r}")

    if info.get("CFBundlePackageType") != "APPL":
        fallas.append("Info.plist: CFBundlePackageType no es APPL")
    if info.get("CFBundleExecutable") != ejecutable:
        fallas.append(f"Info.plist: CFBundleExecutable es {info.get('CFBundleExecutable')!r}, "
                      f"el programa se llama {ejecutable!r}")
    if info.get("CFBundleName") != nombre:
        fallas.append(f"Info.plist: CFBundleName es {info.get('CFBundleName')!r}, "
                      f"el paquete es {nombre}.app")
    for clave in ("CFBundleShortVersionString", "CFBundleVersion"):
        if info.get(clave) != version:
            fallas.append(f"Info.plist: {clave} es {info.get(clave)!r}, la versión es {version}")
    identificador = info.get("CFBundleIdentifier")
    if not isinstance(identificador, str) or \
            not re.fullmatch(r"[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+", identificador):
        fallas.append(f"Info.plist: CFBundleIdentifier {identificador!r} no es un nombre DNS "
                      "invertido")
        identificador = None
    if not isinstance(info.get("LSMinimumSystemVersion"), str):
        fallas.append("Info.plist: falta LSMinimumSystemVersion")
    # Strictly the boolean: no Dock icon and no menu bar.
    if info.get("LSUIElement") is not True:
        fallas.append(f"Info.plist: LSUIElement es {info.get('LSUIElement')!r}, no true")

    tipos = info.get("CFBundleURLTypes")
    declarados = []
    if not isinstance(tipos, list):
        fallas.append("Info.plist: falta CFBundleURLTypes")
        tipos = []
    for tipo in tipos:
        if not isinstance(tipo, dict):
            fallas.append("Info.plist: una entrada de CFBundleURLTypes no es un diccionario")
            continue
        esquemas = tipo.get("CFBundleURLSchemes")
        if not isinstance(esquemas, list):
            fallas.append("Info.plist: un tipo de URL sin CFBundleURLSchemes")
            continue
        if ESQUEMA in esquemas:
            declarados.append(tipo)
    if len(declarados) != 1:
        fallas.append(f"Info.plist: el esquema {ESQUEMA} está declarado {len(declarados)} veces, "
                      "no una")
    for tipo in declarados:
        nombre_url = tipo.get("CFBundleURLName")
        if identificador and (not isinstance(nombre_url, str)
                              or not nombre_url.startswith(identificador + ".")):
            fallas.append(f"Info.plist: CFBundleURLName {nombre_url!r} no cuelga de "
                          f"{identificador}")
        if tipo.get("CFBundleTypeRole") != "Viewer":
            fallas.append("Info.plist: el esquema no tiene CFBundleTypeRole Viewer")
    return fallas


def revisar_derechos(derechos):
    fallas = []
    if derechos.get(SIN_BIBLIOTECAS_AJENAS) is not True:
        fallas.append(f"entitlements: {SIN_BIBLIOTECAS_AJENAS} no es true: los drivers de cada "
                      "fabricante no cargarían")
    for clave, razon in PROHIBIDOS.items():
        if clave in derechos and derechos[clave] is not False:
            fallas.append(f"entitlements: {clave} presente ({razon})")
    for clave in derechos:
        if clave != SIN_BIBLIOTECAS_AJENAS and clave not in PROHIBIDOS:
            fallas.append(f"entitlements: {clave} no está revisado")
    return fallas


def sin(clave):
    return lambda d: d.pop(clave)


def poner(clave, valor):
    return lambda d: d.__setitem__(clave, valor)


def sin_esquema(d):
    for tipo in d["CFBundleURLTypes"]:
        tipo["CFBundleURLSchemes"] = [e for e in tipo["CFBundleURLSchemes"] if e != ESQUEMA]


def esquema_doble(d):
    d["CFBundleURLTypes"].append(copy.deepcopy(d["CFBundleURLTypes"][0]))


# Each alteration must be rejected, or the check that should catch it is blind.
ALTERACIONES_INFO = [
    ("sin el esquema", sin_esquema),
    ("sin CFBundleURLTypes", sin("CFBundleURLTypes")),
    ("esquema declarado dos veces", esquema_doble),
    ("LSUIElement falso", poner("LSUIElement", False)),
    ("LSUIElement como texto", poner("LSUIElement", "1")),
    ("sin LSUIElement", sin("LSUIElement")),
    ("otro ejecutable", poner("CFBundleExecutable", "Sellomar")),
    ("otra versión", poner("CFBundleVersion", "0.0.1")),
    ("versión sin reemplazar", poner("CFBundleShortVersionString", "@PROJECT_VERSION@")),
    ("identificador vacío", poner("CFBundleIdentifier", "")),
    ("nombre del esquema ajeno",
     lambda d: d["CFBundleURLTypes"][0].__setitem__("CFBundleURLName", "otro.firma")),
]
ALTERACIONES_DERECHOS = [
    ("sin el derecho de los drivers", sin(SIN_BIBLIOTECAS_AJENAS)),
    ("derecho de los drivers falso", poner(SIN_BIBLIOTECAS_AJENAS, False)),
    ("depurable", poner("com.apple.security.get-task-allow", True)),
    ("variables DYLD", poner("com.apple.security.cs.allow-dyld-environment-variables", True)),
    ("sandbox", poner("com.apple.security.app-sandbox", True)),
    ("derecho sin revisar", poner("com.apple.security.device.usb", True)),
]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--info", required=True)
    p.add_argument("--derechos", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--ejecutable", required=True)
    p.add_argument("--nombre", required=True)
    a = p.parse_args()

    fallas = []
    listas = {}
    for clave, ruta in (("info", a.info), ("derechos", a.derechos)):
        try:
            with open(ruta, "rb") as f:
                listas[clave] = plistlib.load(f)
        except (OSError, plistlib.InvalidFileException, ValueError) as e:
            fallas.append(f"{ruta}: no se puede leer como lista de propiedades: {e}")
        else:
            if not isinstance(listas[clave], dict):
                fallas.append(f"{ruta}: la raíz no es un diccionario")
                del listas[clave]

    def info_ok(d):
        return revisar_info(d, a.version, a.ejecutable, a.nombre)

    if "info" in listas:
        fallas += info_ok(listas["info"])
    if "derechos" in listas:
        fallas += revisar_derechos(listas["derechos"])

    if not fallas:
        for lista, revisar, tabla in (("info", info_ok, ALTERACIONES_INFO),
                                      ("derechos", revisar_derechos, ALTERACIONES_DERECHOS)):
            for nombre, alterar in tabla:
                d = copy.deepcopy(listas[lista])
                alterar(d)
                # Through the file format, as a list on disk would come.
                d = plistlib.loads(plistlib.dumps(d))
                if not revisar(d):
                    fallas.append(f"la revisión no rechaza la alteración «{nombre}» de {lista}")

    for f in fallas:
        print(f)
    if fallas:
        return 1
    print(f"Info.plist y entitlements en orden ({len(ALTERACIONES_INFO)} + "
          f"{len(ALTERACIONES_DERECHOS)} alteraciones rechazadas)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
