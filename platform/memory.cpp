// Fault-free reads of the current process's memory.
#include "impl.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

BOOL ReadProcessMemory(PLATFORM* /*pPlatform*/, HANDLE hProcess, LPCVOID lpBaseAddress,
                       LPVOID lpBuffer, SIZE_T nSize, SIZE_T* lpNumberOfBytesRead) {
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = 0;
  if (hProcess != GetCurrentProcess() || lpBuffer == nullptr) return FALSE;
  if (nSize == 0) return TRUE;
  if (lpBaseAddress == nullptr) return FALSE;
  // The kernel copies for us and reports an unreadable range as an error
  // instead of a fault. A partial read stops at the first unreadable page.
  SIZE_T done = 0;
  while (done < nSize) {
    iovec local{static_cast<BYTE*>(lpBuffer) + done, nSize - done};
    iovec remote{const_cast<BYTE*>(static_cast<const BYTE*>(lpBaseAddress)) + done, nSize - done};
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<SIZE_T>(n);
  }
  if (lpNumberOfBytesRead != nullptr) *lpNumberOfBytesRead = done;
  return done == nSize ? TRUE : FALSE;
}
