#pragma once

// The engine's embedding library is a DLL on Windows; its clients import these symbols. Elsewhere
// the engine is linked into its host and its symbols are simply visible.
#if !defined(_WIN32)
#define TEVANO_ENGINE_API __attribute__((visibility("default")))
#elif defined(TEVANO_ENGINE_BUILDING)
#define TEVANO_ENGINE_API __declspec(dllexport)
#else
#define TEVANO_ENGINE_API __declspec(dllimport)
#endif
