// Validates an OpenAPI document with @seriousme/openapi-schema-validator and checks that it is version 3.1.
//   node tests/openapi/validate.mjs docs/openapi.json
import { Validator } from '@seriousme/openapi-schema-validator';

const validator = new Validator();
const outcome = await validator.validate(process.argv[2]);
if (!outcome.valid) {
  console.error(JSON.stringify(outcome.errors, null, 2));
  process.exit(1);
}
if (validator.version !== '3.1') {
  console.error(`expected an OpenAPI 3.1 document, found version ${validator.version}`);
  process.exit(1);
}
console.log(`${process.argv[2]}: valid OpenAPI ${validator.version}`);
