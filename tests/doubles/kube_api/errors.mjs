// Status objects and the error type the handlers throw. A real API server answers every
// failure with a v1 Status whose reason and code clients switch on, so every refusal here
// goes through these helpers.

export class ApiError extends Error {
  constructor(code, reason, message, details) {
    super(message);
    this.code = code;
    this.reason = reason;
    this.details = details;
  }
}

export function statusObject(code, reason, message, details) {
  const s = { kind: 'Status', apiVersion: 'v1', metadata: {} };
  if (code >= 200 && code < 300) {
    s.status = 'Success';
    if (details) s.details = details;
    s.code = code;
    return s;
  }
  s.status = 'Failure';
  s.message = message;
  s.reason = reason;
  if (details) s.details = details;
  s.code = code;
  return s;
}

export function errorStatus(err) {
  return statusObject(err.code, err.reason, err.message, err.details);
}

function qualified(info) {
  return info.group ? `${info.resource}.${info.group}` : info.resource;
}

function nameDetails(info, name) {
  const d = { name };
  if (info.group) d.group = info.group;
  d.kind = info.resource;
  return d;
}

export const errors = {
  notFound: (info, name) =>
    new ApiError(404, 'NotFound', `${qualified(info)} "${name}" not found`, nameDetails(info, name)),
  noRoute: () => new ApiError(404, 'NotFound', 'the server could not find the requested resource', {}),
  alreadyExists: (info, name) =>
    new ApiError(409, 'AlreadyExists', `${qualified(info)} "${name}" already exists`, nameDetails(info, name)),
  conflict: (info, name, why) =>
    new ApiError(
      409,
      'Conflict',
      `Operation cannot be fulfilled on ${qualified(info)} "${name}": ${why}`,
      nameDetails(info, name),
    ),
  badRequest: (message) => new ApiError(400, 'BadRequest', message),
  invalid: (kind, name, causes, group) => {
    const text = causes.map((c) => `${c.field}: ${c.message}`).join(', ');
    const what = group ? `${kind}.${group}` : kind;
    const details = {
      name,
      kind,
      causes: causes.map((c) => ({ reason: c.reason, message: c.message, field: c.field })),
    };
    if (group) details.group = group;
    return new ApiError(422, 'Invalid', `${what} "${name}" is invalid: ${text}`, details);
  },
  methodNotAllowed: () =>
    new ApiError(405, 'MethodNotAllowed', 'the server does not allow this method on the requested resource'),
  unsupportedMediaType: () =>
    new ApiError(
      415,
      'UnsupportedMediaType',
      'the body of the request was in an unknown format - accepted media types include: ' +
        'application/json-patch+json, application/merge-patch+json, application/apply-patch+yaml, ' +
        'application/strategic-merge-patch+json',
    ),
  notAcceptable: () =>
    new ApiError(
      406,
      'NotAcceptable',
      'only the following media types are accepted: application/json, application/yaml',
    ),
  unauthorized: () => new ApiError(401, 'Unauthorized', 'Unauthorized'),
  expired: (message) => new ApiError(410, 'Expired', message),
  tooLarge: (want, have) =>
    new ApiError(504, 'Timeout', `Timeout: Too large resource version: ${want}, current: ${have}`, {
      causes: [{ reason: 'ResourceVersionTooLarge', message: 'Too large resource version' }],
      retryAfterSeconds: 1,
    }),
  unavailable: () =>
    new ApiError(503, 'ServiceUnavailable', 'the server is currently unable to handle the request'),
  internal: (message) =>
    new ApiError(500, 'InternalError', `Internal error occurred: ${message}`, {
      causes: [{ message }],
    }),
};
