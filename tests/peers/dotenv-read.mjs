// Reads each .env file named on the command line as a Node program loads
// one, with npm dotenv's config(), and prints a JSON list of what each gave.
import dotenv from "dotenv";

const read = process.argv.slice(2).map((path) => {
  const env = {};
  dotenv.config({ path, processEnv: env, quiet: true });
  return env;
});
process.stdout.write(JSON.stringify(read) + "\n");
