/* A host built against the installed library only: connects where nothing listens and prints the error. */
#include <lmvidarc/client.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  lmv_client* client = lmv_client_new();
  if (client == NULL) return 3;
  int ok = lmv_client_connect(client, argv[1], atoi(argv[2]), "Admin", "tulip");
  printf("%s\n", lmv_client_last_error(client));
  lmv_client_free(client);
  return ok ? 4 : 0;
}
