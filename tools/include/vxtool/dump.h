// Reading recorded streams: a listing with one line per command (offset,
// code, name, size and the fields of its head), and the screen that the
// reference client draws from a stream.
#pragma once

#include <vxclient/decoder.h>

#include <span>
#include <string>

namespace vx::tool {

// The listing of a stream. False when the stream does not decode or holds
// no INIT (an empty one), as for PlayStream; the listing then ends with why.
bool DumpStream(std::span<const BYTE> stream, std::string* listing);

// One command's fields, from its bytes (the command byte first).
std::string CommandFields(std::span<const BYTE> command);
// The fields of a line packet (0x80, 0x81) with its points (dump_line.cpp).
std::string LineFields(std::span<const BYTE> command, bool is256);
// The fields of a pointer, SAVE or RESTORE command (dump_pointer.cpp).
std::string PointerFields(std::span<const BYTE> command);

// Decodes a whole stream with the reference client alone. False with
// *error set when it does not decode.
bool PlayStream(std::span<const BYTE> stream, vx::client::Decoder* decoder, std::string* error);

}  // namespace vx::tool
