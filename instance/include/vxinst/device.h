// The device record (PDEV) and the device surface record (DEVSURF).
//
// One PDEV per driver instance, created by DrvEnablePDEV; the DEVSURF stands
// for the session's screen and reaches the shadow screen (the PVB) through
// psoPVB. Both come from the process heap.
#pragma once

#include <engine/ddi.h>
#include <vxinst/instance.h>

struct DEVSURF;
struct SAVEDBITS;  // blit/

constexpr ULONG VX_HATCH_COUNT = 6;  // HS_DDI_MAX hatch surfaces

struct PDEV {
  CHAR ident[4];          // "VPDV"
  HANDLE hDriver;         // the handle the engine passed in (the instance)
  HDEV hdevEng;           // from DrvCompletePDEV
  HSURF hsurfEng;         // the device surface, 0 while none is enabled
  DEVSURF* pdsurf;
  ULONG cxScreen;
  ULONG cyScreen;
  BOOL fIs386;
  PVOID pvPVB;            // the shadow screen's pixels

  // Pointer state.
  SHORT xPointer;
  SHORT yPointer;
  ULONG cxPointer;
  ULONG cyPointer;
  SHORT xHot;
  SHORT yHot;
  FLONG flPointer;        // bit 0: the pointer is hidden

  HSURF ahsurfPat[VX_HATCH_COUNT];

  // Saved screen areas.
  SAVEDBITS* pSaveScreenBlock; // the built-in record, zero-filled
  ULONG fSaveScreenBusy;  // 1 while the record is in use or could not be allocated
  ULONG ulSaveScreenCounter;  // the last identifier handed out

  // Palette state.
  HPALETTE hpalDefault;
  PVOID pPalEntries;

  VXINSTANCE* pvx;        // the instance this device belongs to
};

constexpr FLONG POINTER_HIDDEN = 0x1;

struct DEVSURF {
  CHAR ident[4];          // "VSRF"
  FLONG flSurf;           // 0 for the device surface
  BYTE iColor;            // solid colour index of a brush surface
  BYTE iFormat;           // 0xFF for the device surface
  BYTE jReserved1;
  BYTE jReserved2;
  PDEV* ppdev;
  SIZEL sizlSurf;
  LONG lNextScan;
  LONG lNextPlane;
  PVOID pvScan0;
  PVOID pvStart;
  PVOID pvConv;
  PVOID pvPVB;            // a further copy of the PVB's address
  SAVEDBITS* pssbHead;    // head of the saved-screen-bits list
  HSURF hsurfPVB;         // the PVB bitmap
  PVOID pvPVBBits;        // the PVB's pixel allocation
  SURFOBJ* psoPVB;        // the PVB, locked while the buffers exist
};

// flSurf bits read by the debugger extension.
constexpr FLONG DS_SOLIDBRUSH = 0x1;
constexpr FLONG DS_GREYBRUSH = 0x2;
constexpr FLONG DS_BRUSH = 0x4;

// The instance of an engine call, found through its device handle.
inline VXINSTANCE* VXInstanceFromPdev(DHPDEV dhpdev) {
  return dhpdev ? static_cast<PDEV*>(dhpdev)->pvx : nullptr;
}
