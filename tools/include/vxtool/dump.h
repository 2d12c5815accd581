// Reading recorded streams: a listing with one line per command (offset,
// code, name, size and the fields of its head), and the screen that the
// reference client draws from a stream.
#pragma once

#include <vxclient/decoder.h>

#include <span>
#include <string>

namespace vx::tool {

// The listing of a stream. False when the stream does not decode; the
// listing then ends with the decode error.
bool DumpStream(std::span<const BYTE> stream, std::string* listing);

// One command's fields, from its bytes (the command byte first).
std::string CommandFields(std::span<const BYTE> command);
// The fields of a pointer, SAVE or RESTORE command (dump_pointer.cpp).
std::string PointerFields(std::span<const BYTE> command);

// Decodes a whole stream with the reference client alone. False with
// *error set when it does not decode.
bool PlayStream(std::span<const BYTE> stream, vx::client::Decoder* decoder, std::string* error);

}  // namespace vx::tool
