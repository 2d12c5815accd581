#include <vxclient/c2h.h>
#include <platform/bytes.h>
#include <vxclient/dimstore.h>

#include <algorithm>

namespace vx::client {
namespace {

// The header of a mode block at `at`; the resolution list is written by the caller.
void PutModeHeader(std::vector<BYTE>& b, size_t at, const ModeBlock& m, USHORT resOffset,
                   USHORT resCount) {
  b[at + caps::kVersion] = m.version;
  b[at + caps::kByte1] = m.byte1;
  PutLE16(&b[at + caps::kTinyCache], m.tinyCache);
  PutLE32(&b[at + caps::kLargeCache], m.largeCache);
  PutLE32(&b[at + caps::kGraphicsCaps], m.graphicsCaps);
  PutLE16(&b[at + caps::kColorCaps], m.colorCaps);
  PutLE16(&b[at + caps::kWord14], m.word14);
  PutLE16(&b[at + caps::kResolutionOffset], resOffset);
  PutLE16(&b[at + caps::kResolutionCount], resCount);
}

}  // namespace

std::vector<BYTE> BuildClientBlock(const ClientPrefs& p) {
  const size_t cRes = std::min<size_t>(p.capability.resolutions.size(), 0xFFFF);
  const bool inlineList = cRes <= c2h::kInlineResolutions;
  const size_t listAt = inlineList ? c2h::kCapability + caps::kHeaderSize : c2h::kFixedSize;
  const size_t total = inlineList ? c2h::kFixedSize : c2h::kFixedSize + 4 * cRes;
  std::vector<BYTE> b(total, 0);

  PutLE32(&b[0], static_cast<ULONG>(total));
  b[c2h::kVersionL] = p.versionLow;
  b[c2h::kVersionH] = p.versionHigh;
  const size_t nameLen = std::min(p.hostModule.size(), c2h::kHostModuleNameMax);
  std::copy_n(p.hostModule.begin(), nameLen, b.begin() + c2h::kHostModuleName);

  PutModeHeader(b, c2h::kPreference, p.preference, caps::kHeaderSize, 1);
  Resolution pref = p.preference.resolutions.empty() ? Resolution{} : p.preference.resolutions[0];
  PutLE16(&b[c2h::kPreference + caps::kHeaderSize], pref.hRes);
  PutLE16(&b[c2h::kPreference + caps::kHeaderSize + 2], pref.vRes);

  PutModeHeader(b, c2h::kCapability, p.capability,
                static_cast<USHORT>(listAt - c2h::kCapability), static_cast<USHORT>(cRes));
  for (size_t i = 0; i < cRes; ++i) {
    PutLE16(&b[listAt + 4 * i], p.capability.resolutions[i].hRes);
    PutLE16(&b[listAt + 4 * i + 2], p.capability.resolutions[i].vRes);
  }

  PutLE32(&b[c2h::kDimCacheSize], p.dimCacheSize);
  PutLE32(&b[c2h::kDimMinBitmapSize], p.dimMinBitmapSize);
  PutLE32(&b[c2h::kDimSignatureLevel], p.dimSignatureLevel);
  PutLE32(&b[c2h::kDimFsOverhead], p.dimFsOverhead);
  return b;
}

ClientPrefs PrefsFor(bool is256, Resolution res, ULONG largeCache, USHORT tinyCache) {
  ClientPrefs p;
  p.preference.colorCaps = is256 ? caps::kColor8Bit : caps::kColor4Bit;
  p.preference.resolutions = {res};
  p.preference.largeCache = largeCache;
  p.preference.tinyCache = tinyCache;
  p.capability.largeCache = largeCache;
  p.capability.tinyCache = tinyCache;
  // A resolution already listed keeps its place; a new one goes first, which also keeps it clear
  // of the cut in BuildClientBlock.
  if (std::find(p.capability.resolutions.begin(), p.capability.resolutions.end(), res) ==
      p.capability.resolutions.end()) {
    p.capability.resolutions.insert(p.capability.resolutions.begin(), res);
  }
  return p;
}

void AcceptAnyMode(ClientPrefs* prefs) {
  prefs->capability.graphicsCaps |= caps::kAnyResolution;
  prefs->capability.colorCaps = caps::kColor4Bit | caps::kColor8Bit;
  prefs->capability.resolutions = {{1280, 1024}};
}

void AskForPersistentCache(ClientPrefs* prefs, ULONG size, ULONG minBitmap) {
  prefs->dimCacheSize = size;
  prefs->dimMinBitmapSize = minBitmap;
  prefs->dimFsOverhead = DimStore::kFileOverhead;
  // OR keeps the other capability bits.
  prefs->preference.graphicsCaps |= caps::kDimCache;
  prefs->capability.graphicsCaps |= caps::kDimCache;
  // Raises the version to at least 3 and leaves a higher one alone.
  if (prefs->versionHigh < 3) prefs->versionHigh = 3;
}

}  // namespace vx::client
