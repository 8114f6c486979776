#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tevano::content_coding {

// The body of a reply with the codings of its "Content-Encoding" applied in reverse: gzip
// (x-gzip), deflate (zlib or raw), br and identity. Throws HttpTransportError for a coding not
// known here, for data that does not decode, for a stream that ends early or has bytes after its
// end, and for a result larger than `limit`.
std::string decode(std::string_view codings, std::string body, std::size_t limit);

// The length a "Content-Length" value announces; it may be a list of copies (a repeated header
// joined with ", "). Throws HttpTransportError for copies that differ or a value that is not a
// length. nullopt for an empty value.
std::optional<std::size_t> announcedLength(std::string_view value);

}  // namespace tevano::content_coding
