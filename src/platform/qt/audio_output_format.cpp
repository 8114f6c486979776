/*
 * Finds the sample rate, channel count and sample type an output device mixes in. On Windows it
 * asks the default render endpoint for its shared-mode mix format through COM and leaves the Qt
 * device unused. Elsewhere it takes the Qt device's preferred rate and channels and asks whether
 * float is supported at them. Whatever cannot be learned keeps AudioOutputFormat's defaults.
 */
#include "platform/qt/audio_output_format.h"

#include <QAudioDevice>
#include <QAudioFormat>

#ifdef Q_OS_WIN
#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#endif

#include <string>

#include "base/log.h"

namespace tevano {
namespace {

#ifdef Q_OS_WIN
// By value, so no import library of GUIDs is needed.
constexpr CLSID kDeviceEnumerator = {
    0xbcde0395, 0xe52f, 0x467c, {0x8e, 0x3d, 0xc4, 0x57, 0x92, 0x91, 0x69, 0x2e}};
constexpr IID kDeviceEnumeratorInterface = {
    0xa95664d2, 0x9614, 0x4f35, {0xa7, 0x46, 0xde, 0x8d, 0xb6, 0x36, 0x17, 0xe6}};
constexpr IID kAudioClientInterface = {
    0x1cb9ad4c, 0xdbfa, 0x4c32, {0xb1, 0x78, 0xc2, 0xf5, 0x68, 0xa7, 0x03, 0xb2}};
constexpr GUID kFloatSubtype = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// Releases a held COM interface when its scope ends, so each exit from the chain below drops
// whatever was obtained.
template <class T>
struct Released {
  T* p = nullptr;
  ~Released() {
    if (p) p->Release();
  }
};

// The default render device's shared-mode mix format; false when it cannot be asked.
bool mixFormat(AudioOutputFormat& out) {
  // Qt's own thread set COM up already (then this is a no-op that must be balanced too).
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // Only a successful CoInitializeEx, a no-op success included, is paired with CoUninitialize. A
  // failure, such as a thread already in another threading mode, is not.
  const bool balance = SUCCEEDED(com);
  bool found = false;
  {
    Released<IMMDeviceEnumerator> enumerator;
    Released<IMMDevice> device;
    Released<IAudioClient> client;
    WAVEFORMATEX* format = nullptr;
    // The && chain stops at the first failing step. The inner block destroys the Released holders
    // before CoUninitialize runs.
    if (SUCCEEDED(CoCreateInstance(kDeviceEnumerator, nullptr, CLSCTX_ALL,
                                   kDeviceEnumeratorInterface,
                                   reinterpret_cast<void**>(&enumerator.p))) &&
        SUCCEEDED(enumerator.p->GetDefaultAudioEndpoint(eRender, eConsole, &device.p)) &&
        SUCCEEDED(device.p->Activate(kAudioClientInterface, CLSCTX_ALL, nullptr,
                                     reinterpret_cast<void**>(&client.p))) &&
        SUCCEEDED(client.p->GetMixFormat(&format)) && format) {
      bool isFloat = format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
      // The format is read as WAVEFORMATEXTENSIBLE only when cbSize says its extra fields are
      // present, so the cast reads nothing past the format.
      if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22) {
        const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format);
        isFloat = IsEqualGUID(extensible->SubFormat, kFloatSubtype);
      }
      if (format->nSamplesPerSec > 0 && format->nChannels > 0) {
        out.rate = static_cast<int>(format->nSamplesPerSec);
        out.channels = format->nChannels;
        // Anything but 16-bit samples counts as float, so a 24- or 32-bit integer mix is still fed
        // float.
        out.isFloat = isFloat || format->wBitsPerSample != 16;
        found = true;
      }
      CoTaskMemFree(format);
    }
  }
  if (balance) CoUninitialize();
  return found;
}
#endif

}  // namespace

AudioOutputFormat audioOutputFormat(const QAudioDevice& device) {
  AudioOutputFormat own;
#ifdef Q_OS_WIN
  // On failure `own` still holds the defaults, which the log line names.
  if (mixFormat(own)) return own;
  debugLog("[Player] the audio device's mix format cannot be asked: 48 kHz float it is");
  (void)device;
  return own;
#else
  const QAudioFormat preferred = device.preferredFormat();
  if (preferred.sampleRate() > 0) own.rate = preferred.sampleRate();
  if (preferred.channelCount() > 0) own.channels = preferred.channelCount();
  QAudioFormat asFloat;
  asFloat.setSampleRate(own.rate);
  asFloat.setChannelCount(own.channels);
  asFloat.setSampleFormat(QAudioFormat::Float);
  // The probe uses the rate and channels just taken, so float is asked of the device's own format.
  own.isFloat = device.isFormatSupported(asFloat);
  return own;
#endif
}

}  // namespace tevano
