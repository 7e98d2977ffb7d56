// A test file whose tests have all ended must end too. Whatever still holds its event loop 30 s
// after its last hook is printed on stderr, and the file then ends with the verdict its tests gave:
// a handle left open must neither hang the run until CTest's limit nor go unreported.
// Registered only under the test runner (node --test), so that benchmarks importing the helpers
// are untouched.
import { after } from 'node:test';

const GRACE_MS = 30000;

function describe(handle) {
  const name = handle?.constructor?.name ?? typeof handle;
  if (name === 'ChildProcess') {
    return `child process ${handle.pid} (${handle.spawnargs.join(' ')}), exit ${handle.exitCode}, signal ${handle.signalCode}`;
  }
  if (name === 'Socket' || name === 'TLSSocket') {
    if (handle.remotePort !== undefined) {
      return `${name} ${handle.localAddress}:${handle.localPort} -> ${handle.remoteAddress}:${handle.remotePort}`;
    }
    return `${name} fd ${handle._handle?.fd ?? '?'}${handle === process.stdout || handle === process.stderr ? ' (stdio)' : ''}`;
  }
  if (name === 'Server') return `Server ${JSON.stringify(handle.address())}`;
  return name;
}

// Node itself can spin for ever in its clean-up after the event loop has emptied, waiting on a
// write of a destroyed socket that never completes; so once the runner has had the loop's end
// to report, the file ends at once instead (process.exit skips that clean-up).
const REPORT_MS = 500;

if (process.env.NODE_TEST_CONTEXT) {
  after(() => {
    process.once('beforeExit', () => setTimeout(() => process.exit(), REPORT_MS));
    setTimeout(() => {
      const held = process._getActiveHandles().filter((h) => h !== process.stdout && h !== process.stderr);
      console.error(`open ${GRACE_MS / 1000} s after the last test ended, ending the file anyway:`);
      for (const h of held) console.error(`  ${describe(h)}`);
      console.error(`  (all kinds: ${process.getActiveResourcesInfo().join(', ')})`);
      process.exit();
    }, GRACE_MS).unref();
  });
}
