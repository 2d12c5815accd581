// Debugger extension commands: dumpdsurf prints a DEVSURF of the debuggee.
#include <vxinst/dbgext.h>
#include <vxinst/device.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

void Print(const VXDBGEXT_SERVICES* s, PCSTR format, ...) __attribute__((format(printf, 2, 3)));
void Print(const VXDBGEXT_SERVICES* s, PCSTR format, ...) {
  char buffer[256];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  s->lpOutputRoutine(s->pContext, buffer);
}

unsigned long Ptr(const void* p) {
  return static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(p));
}

}  // namespace

void dumpdsurf(HANDLE hCurrentProcess, HANDLE /*hCurrentThread*/, ULONG_PTR /*dwCurrentPc*/,
               const VXDBGEXT_SERVICES* pServices, PCSTR lpArgumentString) {
  if (pServices == nullptr || pServices->lpOutputRoutine == nullptr ||
      pServices->lpGetExpressionRoutine == nullptr || pServices->lpReadMemoryRoutine == nullptr)
    return;
  ULONG_PTR address =
      pServices->lpGetExpressionRoutine(pServices->pContext, lpArgumentString ? lpArgumentString : "");
  DEVSURF ds;
  SIZE_T cbRead = 0;
  if (!pServices->lpReadMemoryRoutine(pServices->pContext, hCurrentProcess, address, &ds,
                                      sizeof ds, &cbRead) ||
      cbRead != sizeof ds)
    return;  // a read fault ends the command quietly

  const char* dashes = "--------------------------------------------------";
  Print(pServices, "%s\n", dashes);
  Print(pServices, "DEVSURF 0x%08lx\n", static_cast<unsigned long>(address));
  Print(pServices, "  ident      %c%c%c%c\n", ds.ident[0], ds.ident[1], ds.ident[2], ds.ident[3]);
  Print(pServices, "  flSurf     0x%08lx", static_cast<unsigned long>(ds.flSurf));
  if (ds.flSurf & DS_BRUSH) {
    Print(pServices, " a brush");
    if (ds.flSurf & DS_SOLIDBRUSH)
      Print(pServices, ", solid color index  of 0x%02lx", static_cast<unsigned long>(ds.iColor));
    if (ds.flSurf & DS_GREYBRUSH) Print(pServices, ", gray");
    Print(pServices, "\n");
  } else {
    Print(pServices, "\n");
    Print(pServices, "iFormat    0x%02lx\n", static_cast<unsigned long>(ds.iFormat));
    Print(pServices, "ppdev      0x%08lx\n", Ptr(ds.ppdev));
    Print(pServices, "sizlSurf   (%lu,%lu)\n", static_cast<unsigned long>(ds.sizlSurf.cx),
          static_cast<unsigned long>(ds.sizlSurf.cy));
    Print(pServices, "lNextScan  0x%08lx\n", static_cast<unsigned long>(ds.lNextScan));
    Print(pServices, "lNextPlane 0x%08lx\n", static_cast<unsigned long>(ds.lNextPlane));
    Print(pServices, "pvScan0    0x%08lx\n", Ptr(ds.pvScan0));
    Print(pServices, "pvStart    0x%08lx\n", Ptr(ds.pvStart));
    Print(pServices, "pvConv     0x%08lx\n", Ptr(ds.pvConv));
  }
  Print(pServices, "%s\n", dashes);
}

void help(HANDLE /*hCurrentProcess*/, HANDLE /*hCurrentThread*/, ULONG_PTR /*dwCurrentPc*/,
          const VXDBGEXT_SERVICES* pServices, PCSTR /*lpArgumentString*/) {
  if (pServices == nullptr || pServices->lpOutputRoutine == nullptr) return;
  const char* dashes = "------------------------------------------------------------------";
  Print(pServices, "%s\n", dashes);
  Print(pServices, "VGA NTSD Extensions\n");
  Print(pServices, "  dumpsurf <addr> - Display the contents of a DEVSURF structure\n");
  Print(pServices, "%s\n", dashes);
}
