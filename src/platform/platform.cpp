// Out-of-line anchors for the platform interfaces live in the interface units themselves;
// this unit keeps the library non-empty while only headers exist.
namespace tevano::platform_anchor {
void anchor() {}
}  // namespace tevano::platform_anchor
