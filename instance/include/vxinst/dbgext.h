// The debugger extension: dumpdsurf and help. The debugger hands over its
// services; here they are a table so the commands run in-process as well.
#pragma once

#include <platform/types.h>

struct VXDBGEXT_SERVICES {
  void* pContext;
  // Prints one piece of already formatted text.
  void (*lpOutputRoutine)(void* pContext, PCSTR text);
  // Evaluates an expression (an address) of the argument string.
  ULONG_PTR (*lpGetExpressionRoutine)(void* pContext, PCSTR expression);
  // Reads debuggee memory (stands for ReadProcessMemory); FALSE on a fault.
  BOOL (*lpReadMemoryRoutine)(void* pContext, HANDLE hProcess, ULONG_PTR address,
                              PVOID pBuffer, SIZE_T cb, SIZE_T* pcbRead);
};

void dumpdsurf(HANDLE hCurrentProcess, HANDLE hCurrentThread, ULONG_PTR dwCurrentPc,
               const VXDBGEXT_SERVICES* pServices, PCSTR lpArgumentString);
void help(HANDLE hCurrentProcess, HANDLE hCurrentThread, ULONG_PTR dwCurrentPc,
          const VXDBGEXT_SERVICES* pServices, PCSTR lpArgumentString);
