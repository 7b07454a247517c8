// What the platform a helper posts through means for its client: why a relay
// is refused, which display it drives, and whether a relay killed holding
// input leaves it held. The helper names its platform in `--version`
// (docs/protocol.md); an older helper names none, and is read as the platform
// its system had before there was a choice.
import { isAbsolute, join } from 'node:path';

/** The platforms a helper names in its `--version` line. */
export type Platform = 'macos' | 'windows' | 'x11' | 'portal' | 'wlroots' | 'uinput' | 'none' | 'record';

/**
 * Why a helper may not post input. `'display'`: what it posts through is not
 * there (no X display, no usable Wayland compositor, nothing at all), which no
 * permission dialog can fix. `'permission'`: the system or the user has not
 * allowed this process (macOS' Accessibility permission, Windows' secure
 * desktop, the user's answer in the remote-desktop portal's dialog, write
 * access to /dev/uinput).
 */
export type Refusal = 'display' | 'permission';

export interface PlatformTraits {
  refusal: Refusal;
  /** What is missing when a relay on this platform is refused (exit 3). */
  missing(env: NodeJS.ProcessEnv): string;
  /** The display a relay drives, as relays of one process can collide on it; undefined when none is named. */
  display(env: NodeJS.ProcessEnv): string | undefined;
  /** A relay killed holding input leaves it held until the next relay or `--probe` on its display repairs it. */
  repairsKilled: boolean;
}

const desktop = () => 'desktop';

// The X server of DISPLAY, screen numbers and a `unix` host name aside: `:1`,
// `:1.0` and `unix:1` are one server.
function x11Display(env: NodeJS.ProcessEnv): string | undefined {
  const name = env.DISPLAY;
  if (!name) return undefined;
  const parts = /^(.*):(\d+)(?:\.\d+)?$/.exec(name);
  if (!parts) return name;
  return `${parts[1] === 'unix' ? '' : parts[1]}:${parts[2]}`;
}

// The compositor's socket, found as libwayland-client finds it
// (wl_display_connect, wayland.freedesktop.org): WAYLAND_DISPLAY, else
// wayland-0; a name that is not an absolute path lies in XDG_RUNTIME_DIR.
function waylandDisplay(env: NodeJS.ProcessEnv): string {
  const name = env.WAYLAND_DISPLAY || 'wayland-0';
  const runtime = env.XDG_RUNTIME_DIR;
  return `wayland:${isAbsolute(name) || !runtime ? name : join(runtime, name)}`;
}

const named = (variable: string) => (env: NodeJS.ProcessEnv) => `${variable}=${env[variable] ?? ''}`;
const displayVariable = named('DISPLAY');
const waylandVariable = named('WAYLAND_DISPLAY');

const traits: Record<Platform, PlatformTraits> = {
  macos: {
    refusal: 'permission',
    missing: () => 'no permission to post input (Accessibility, in Privacy & Security)',
    display: desktop,
    repairsKilled: false,
  },
  windows: {
    refusal: 'permission',
    missing: () => 'no permission to post input (the input desktop is closed to it: a UAC prompt or the lock screen)',
    display: desktop,
    repairsKilled: false,
  },
  x11: {
    refusal: 'display',
    missing: (env) => `no usable X display (${displayVariable(env)})`,
    display: x11Display,
    repairsKilled: true,
  },
  portal: {
    refusal: 'permission',
    missing: () => 'the user did not allow remote input in the remote-desktop portal\'s dialog, or no monitor has exactly this rectangle',
    display: desktop,
    repairsKilled: false,
  },
  wlroots: {
    refusal: 'display',
    missing: (env) => `no usable Wayland compositor (${waylandVariable(env)}), or none of its outputs has exactly this rectangle`,
    display: waylandDisplay,
    repairsKilled: true,
  },
  uinput: {
    refusal: 'permission',
    missing: () => 'no write access to /dev/uinput',
    display: desktop,
    repairsKilled: false,
  },
  none: {
    refusal: 'display',
    missing: (env) =>
      `nothing to post input through: no X display (${displayVariable(env)}), no Wayland compositor or portal it can use (${waylandVariable(env)}), no write access to /dev/uinput`,
    display: desktop,
    repairsKilled: false,
  },
  // The test build: it asks a permission as macOS does, and drives no display.
  record: {
    refusal: 'permission',
    missing: () => 'no permission to post input',
    display: desktop,
    repairsKilled: false,
  },
};

/**
 * The traits of the platform a helper named. A helper that names none (it
 * predates the choice) or one this client does not know is read as its
 * system's platform: X11 on Linux, else macOS or Windows.
 */
export function platformTraits(platform: string): PlatformTraits {
  if (Object.hasOwn(traits, platform)) return traits[platform as Platform];
  return traits[process.platform === 'linux' ? 'x11' : process.platform === 'win32' ? 'windows' : 'macos'];
}
