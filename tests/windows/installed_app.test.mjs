// The Windows app as a branch installs it, under Wine: the installer run silently into a folder
// with a non-ASCII name, Tevano.exe started from there against the local backend (every host
// through the environment), DEMO-1001 registered, "Başlat" pressed, "Çalıyor: …" shown while the
// position advances and the plan heard (Wine's audio goes through winepulse into a null sink of
// a PulseAudio daemon of the test's own, whose monitor is recorded): the plan's songs by their
// tones, the change to the next song, no gap inside a song, the announcement; the window closed
// (exit code 0), and the uninstaller, which keeps the store unless asked to remove it. Run
// inside scripts/with-wine (a fresh prefix and display).
//   TEVANO_SETUP          build/windows-cross/Tevano-Setup-<version>.exe
//   TEVANO_TEST_WORK_DIR  a folder of the test's own
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { after, before, describe, it } from 'node:test';

import { AppInstance, windowsPath } from '../e2e/lib/app.mjs';
import { LocalBackend } from '../e2e/lib/backend.mjs';
import { assertHeard, hear, openWindowNow, planSoon, startAndRecord, summary } from '../e2e/lib/listening.mjs';
import { Recorder, SoundServer, writeWav } from '../e2e/lib/sound.mjs';

const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// Each step says when it starts, so a failed run's log tells where it stood.
const step = (what) => console.log(`# ${new Date().toISOString()} ${what}`);

const setup = process.env.TEVANO_SETUP;
const work = process.env.TEVANO_TEST_WORK_DIR;
const prefix = process.env.WINEPREFIX;
if (!setup || !work || !prefix) {
  throw new Error('TEVANO_SETUP, TEVANO_TEST_WORK_DIR and WINEPREFIX (scripts/with-wine) must be set');
}
const wine = process.env.TEVANO_WINE || '/usr/lib/wine/wine64';
mkdirSync(work, { recursive: true });
const shots = path.join(work, 'screenshots');
mkdirSync(shots, { recursive: true });

// A Windows path of the prefix's drive C: as a path here.
const onDriveC = (windows) => path.join(prefix, 'drive_c', ...windows.slice(3).split('\\'));
// No blank in it: NSIS reads /D= unquoted, and Wine quotes an argument with a blank.
const installDir = 'C:\\Şube-Müdürü\\Tevano';
const installed = onDriveC(installDir);
// The environment of every Wine process: UTF-8, so the non-ASCII paths come through whole.
const wineEnv = { ...process.env, LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' };
delete wineEnv.WINEPATH; // the installed app finds its DLLs beside it, not in the SDK

async function windowsFolder(variable) {
  const { stdout } = await run(wine, ['cmd.exe', '/c', `echo %${variable}%`], { env: wineEnv });
  return stdout.trim();
}

// The uninstall entry's value NAME as a number (REG_DWORD), or null when the key or value is missing.
const uninstallKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tevano';
async function uninstallEntry(name) {
  try {
    const { stdout } = await run(wine, ['reg.exe', 'query', uninstallKey, '/v', name], { env: wineEnv });
    const value = new RegExp(`${name}\\s+REG_DWORD\\s+0x([0-9a-f]+)`, 'i').exec(stdout);
    return value ? parseInt(value[1], 16) : null;
  } catch {
    return null;
  }
}

function folderBytes(folder) {
  return readdirSync(folder, { withFileTypes: true }).reduce((sum, entry) => {
    const full = path.join(folder, entry.name);
    return sum + (entry.isDirectory() ? folderBytes(full) : statSync(full).size);
  }, 0);
}

// The MP3 player's LGPL libraries, as DLLs beside the program, and their notices.
const lgplFiles = ['libmpg123-0.dll', 'libsoxr.dll', 'licenses/mpg123/COPYING', 'licenses/mpg123/AUTHORS',
                   'licenses/libsoxr/LICENCE', 'licenses/libsoxr/COPYING.LGPL-2.1'];

async function until(what, check, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(250);
  }
}

async function install() {
  // NSIS takes the folder as the last argument, unquoted.
  await run(wine, [setup, '/S', `/D=${installDir}`], { env: wineEnv, timeout: 180000 });
  await until('Tevano.exe installed', async () => existsSync(path.join(installed, 'Tevano.exe')), 60000);
}

async function uninstall(...options) {
  // The uninstaller copies itself away and goes on in the background: wait for its work.
  await run(wine, [path.join(installed, 'Uninstall.exe'), '/S', ...options], { env: wineEnv, timeout: 120000 });
  await until('the installation removed', async () => !existsSync(path.join(installed, 'Tevano.exe')), 90000);
}

const backend = new LocalBackend({ dir: path.join(work, 'backend'), mediaCache: path.join(work, 'media') });
const sound = new SoundServer(path.join(work, 'sound'));
let instance;

describe('the installed Windows app', { concurrency: false }, () => {
  before(async () => {
    await sound.start();
    await backend.start();
    await openWindowNow(backend);
    // Wine's audio through PulseAudio, whatever driver it would pick by itself.
    await run(wine, ['reg', 'add', 'HKCU\\Software\\Wine\\Drivers', '/v', 'Audio', '/d', 'pulse', '/f'],
              { env: { ...wineEnv, ...sound.environment() } });
  });

  after(async () => {
    if (instance) await instance.kill();
    // The prefix is shared with the suites run after this one, which have no sound server: Wine
    // picks its audio driver by itself again (winepulse without a server brings a program down).
    await run(wine, ['reg', 'delete', 'HKCU\\Software\\Wine\\Drivers', '/v', 'Audio', '/f'],
              { env: wineEnv }).catch(() => {});
    await backend.stop();
    await sound.stop();
  });

  it('installs, registers, plays as planned (heard), and closes with 0', { timeout: 900000 }, async () => {
    step('install');
    await install();
    for (const file of ['Tevano.exe', 'tevano_engine.dll', 'data/app.so', 'qt.conf',
                        'plugins/platforms/qwindows.dll', 'plugins/tls/qschannelbackend.dll',
                        'Uninstall.exe', ...lgplFiles]) {
      assert.ok(existsSync(path.join(installed, file)), `${file} installed`);
    }
    // The Apps list's size is the installed folder's, in KB.
    const estimated = await uninstallEntry('EstimatedSize');
    const installedKb = folderBytes(installed) / 1024;
    assert.ok(estimated !== null, 'EstimatedSize written');
    assert.ok(Math.abs(estimated - installedKb) <= installedKb * 0.02,
              `EstimatedSize ${estimated} KB against ${Math.round(installedKb)} KB installed`);
    const shortcut = path.join(onDriveC(await windowsFolder('APPDATA')), 'Microsoft', 'Windows',
                               'Start Menu', 'Programs', 'Tevano.lnk');
    assert.ok(existsSync(shortcut), 'a Start-menu entry');

    instance = new AppInstance({
      name: 'windows',
      dir: path.join(work, 'app'),
      env: backend.appEnvironment(),
      wine: {
        command: wine,
        args: [path.join(installed, 'Tevano.exe')],
        env: {
          ...wineEnv,
          ...sound.wineEnvironment(),
          // Direct3D 11 draws nothing under Wine; its OpenGL renders offscreen (the app's grabs).
          QSG_RHI_BACKEND: 'opengl',
          QT_FORCE_STDERR_LOGGING: '1',
          TEVANO_ENGINE_TRACE: '1',
        },
      },
    });
    step('start Tevano.exe');
    await instance.start();
    await instance.waitForLog(/Engine: frame/, 120000, 0);
    // The host registered its plug-ins with the engine, in their order.
    const channels = instance.lines.map((l) => /^Engine: registrar (\S+)/.exec(l.text)?.[1]).filter(Boolean);
    assert.deepEqual(channels, ['AudioPlayerPlugin', 'CloudFirestorePluginCApi', 'FirebaseAuthPluginCApi',
                                'FirebaseCorePluginCApi', 'FirebaseDatabasePluginCApi', 'UrlLauncherPlugin']);

    step('registration screen');
    await instance.visible('codeField', 120000);
    await instance.grab(path.join(shots, 'windows_register.png'));
    step('register DEMO-1001');
    await instance.type('codeField', 'DEMO-1001', true);
    await instance.visible('playerPage', 120000);
    await instance.visible('trackRow_0', 120000);

    // The plan: pl-evening from now, the next song in under half a minute, an announcement at
    // 40 s; recorded until the change after that (about 75 s).
    const plan = await planSoon(backend);
    const played = await startAndRecord(instance, new Recorder(sound), { untilMs: plan.tracks[2].start + 3000, step });
    await instance.grab(path.join(shots, 'windows_player.png'));
    const report = hear(played.sound, plan);
    console.log(summary(report));
    writeFileSync(path.join(work, 'heard.txt'), `${summary(report)}\n\n${report.description}\n`);
    writeWav(path.join(work, 'heard.wav'), played.sound);
    assertHeard(assert, report, plan, played.status);

    step('close');
    assert.equal(await instance.close(60000), 0);
  });

  it('uninstalls keeping the store, and removes it when asked', { timeout: 600000 }, async () => {
    if (instance) await instance.kill();
    const shortcut = path.join(onDriveC(await windowsFolder('APPDATA')), 'Microsoft', 'Windows',
                               'Start Menu', 'Programs', 'Tevano.lnk');
    // The store (device id and branch) outlives an uninstall unless asked.
    const store = path.join(onDriveC(await windowsFolder('LOCALAPPDATA')), 'Tevano', 'Tevano', 'store.json');
    assert.ok(existsSync(store), 'the store is where the app keeps it');
    step('uninstall');
    await uninstall();
    assert.ok(!existsSync(shortcut), 'the Start-menu entry is gone');
    for (const file of lgplFiles) assert.ok(!existsSync(path.join(installed, file)), `${file} removed`);
    assert.equal(await uninstallEntry('EstimatedSize'), null, 'the Apps list entry is gone');
    assert.ok(existsSync(store), 'the store is kept');

    step('install again, uninstall removing the store');
    await install();
    await uninstall('/REMOVEDATA');
    assert.ok(!existsSync(store), 'the store is removed when asked');
  });
});
