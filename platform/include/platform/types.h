// Basic fixed-width types with the names the driver code uses.
#pragma once

#include <cstddef>
#include <cstdint>

using BOOL = int32_t;
using BOOLEAN = uint8_t;
using BYTE = uint8_t;
using UCHAR = uint8_t;
using CHAR = char;
using WORD = uint16_t;
using USHORT = uint16_t;
using SHORT = int16_t;
using DWORD = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using UINT = uint32_t;
using INT = int32_t;
using FLONG = uint32_t;
using FLOAT_LONG = int32_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using NTSTATUS = int32_t;
using WCHAR = char16_t;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using PULONG = ULONG*;
using PLONG = LONG*;
using LPDWORD = DWORD*;
using PCHAR = char*;
using PSTR = char*;
using LPSTR = char*;
using LPCSTR = const char*;
using PCSTR = const char*;
using PWSTR = WCHAR*;
using LPWSTR = WCHAR*;
using PUSHORT = USHORT*;

using HANDLE = void*;
using HLOCAL = void*;

#ifndef TRUE
// Each macro has its own guard, so a definition made by an earlier header stands and is not
// redefined. BOOL is a 32-bit integer, so a nonzero value other than 1 passes an if but does not
// equal TRUE.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr NTSTATUS STATUS_SUCCESS = 0;
// The unsigned literal exceeds the int32_t range, so the cast wraps it to a negative value:
// 0xC0000017 becomes -1073741801. The failure codes here are therefore below zero, and
// STATUS_SUCCESS is not.
constexpr NTSTATUS STATUS_NO_MEMORY = static_cast<NTSTATUS>(0xC0000017u);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000Du);
constexpr NTSTATUS STATUS_RESOURCE_NOT_OWNED = static_cast<NTSTATUS>(0xC0000264u);
