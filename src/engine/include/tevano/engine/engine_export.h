#pragma once

// The engine's embedding library is a DLL; its clients import these symbols.
#if defined(TEVANO_ENGINE_BUILDING)
#define TEVANO_ENGINE_API __declspec(dllexport)
#else
#define TEVANO_ENGINE_API __declspec(dllimport)
#endif
