// A self-signed certificate made with the `openssl` command in a new temporary folder:
// `makeSelfSignedCertificate()` -> { dir, certPath, keyPath, cert, key, remove() }. The certificate
// names "localhost" and 127.0.0.1 / ::1 (subjectAltName), is valid for two days and is its own
// issuer, so it chains to no public root: SSL_CERT_FILE=certPath makes an OpenSSL client trust it.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export function makeSelfSignedCertificate({ commonName = 'localhost' } = {}) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'morvex-tls-'));
  const certPath = path.join(dir, 'cert.pem');
  const keyPath = path.join(dir, 'key.pem');
  execFileSync(
    'openssl',
    [
      'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
      '-keyout', keyPath, '-out', certPath, '-days', '2', '-subj', `/CN=${commonName}`,
      '-addext', 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1',
      '-addext', 'basicConstraints=critical,CA:TRUE',
    ],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  return {
    dir,
    certPath,
    keyPath,
    cert: readFileSync(certPath),
    key: readFileSync(keyPath),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}
