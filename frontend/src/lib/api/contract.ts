// The backend's routes and records as the API document describes them; `schema.d.ts` is generated
// from docs/api/openapi.yaml by `npm run api:types` (run by build, dev and check).
import type { components, paths } from './schema';

export type Schemas = components['schemas'];

/** A route of the API document, as written there ("/api/jobs/{id}"). */
export type Route = keyof paths;
export type Method = 'get' | 'post' | 'put' | 'patch' | 'delete';

/** The methods a route answers. */
export type MethodOf<P extends Route> = {
	[M in Method]: undefined extends paths[P][M] ? never : M;
}[Method];

type Operation<P extends Route, M extends Method> = Exclude<paths[P][M], undefined>;

type JsonContent<R> = R extends { content: { 'application/json': infer B } } ? B : undefined;
type SuccessCode = 200 | 201 | 202 | 204;

/** The JSON body of a route's success answer; undefined where it answers without one. */
export type Answer<P extends Route, M extends MethodOf<P>> =
	Operation<P, M> extends { responses: infer R }
		? JsonContent<R[Extract<keyof R, SuccessCode>]>
		: never;

/** The JSON body a route takes; never where it takes none. */
export type RequestBody<P extends Route, M extends MethodOf<P>> =
	Operation<P, M> extends { requestBody?: infer B }
		? JsonContent<Exclude<B, undefined>> extends infer J
			? [J] extends [undefined]
				? never
				: J
			: never
		: never;

/** The query a route reads; never where it reads none. */
export type QueryOf<P extends Route, M extends MethodOf<P>> =
	Operation<P, M> extends { parameters: { query?: infer Q } } ? Exclude<Q, undefined> : never;

/** The names of a route's path parameters, from the route text itself. */
export type PathParams<P extends string> = P extends `${string}{${infer Name}}${infer Rest}`
	? Name | PathParams<Rest>
	: never;

/** The route with each `{name}` replaced by its encoded value; fails on a missing value. */
export function fillRoute<P extends Route>(route: P, params: Record<PathParams<P>, string>): string {
	const values = params as Record<string, string>;
	return route.replace(/\{([^}]+)\}/g, (_, name: string) => {
		const value = values[name];
		if (typeof value !== 'string') throw new TypeError(`missing path parameter ${name} of ${route}`);
		return encodeURIComponent(value);
	});
}
